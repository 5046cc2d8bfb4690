// A slow reader's share of a site goes to the others: the proxy counts a shaped byte when the
// client's side takes it, not when it enters a socket buffer that grows for a reader who does not
// read.
#include <atomic>
#include <thread>
#include <vector>

#include "proxy_fixture.h"
#include "test_web_server.h"

namespace quenlarbix::shaping::testing {
namespace {

TEST_F(ProxyTest, ASlowReadersShareGoesToTheOthers) {
  TestWebServer server("one");
  StartProxy();
  constexpr std::uint32_t kLimit = 200 * 1024;
  constexpr std::uint32_t kSlowRate = 10 * 1024;
  Configure(server.port(), kLimit);

  constexpr int kClients = 4;  // the first reads slowly
  std::vector<std::atomic<std::uint64_t>> received(kClients);
  std::atomic<bool> stop{false};
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < kClients; ++i) {
    sockets.emplace_back(io);
    sockets.back().open(tcp::v4());
    // A small receive buffer, so that the slow reader's own kernel fills within the first moment.
    if (i == 0) sockets.back().set_option(asio::socket_base::receive_buffer_size(4096));
    sockets.back().connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(sockets.back(),
                asio::buffer(std::string("GET /bytes/100000000 HTTP/1.1\r\nHost: a.test\r\n\r\n")));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      std::vector<char> data(65536);
      auto next = std::chrono::steady_clock::now();
      boost::system::error_code ec;
      while (!stop && !ec) {
        std::size_t n = 0;
        if (i == 0) {
          next += std::chrono::milliseconds(100);
          std::this_thread::sleep_until(next);
          n = asio::read(sockets[i], asio::buffer(data.data(), kSlowRate / 10), ec);
        } else {
          n = sockets[i].read_some(asio::buffer(data), ec);
        }
        received[i] += n;
      }
    });
  }
  const auto snapshot = [&] {
    std::vector<std::uint64_t> now;
    for (const auto& r : received) now.push_back(r.load());
    return now;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto before = snapshot();
  constexpr double kSeconds = 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
  const auto after = snapshot();
  stop = true;
  for (auto& socket : sockets) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  for (auto& reader : readers) reader.join();

  double fast = 0;
  for (int i = 1; i < kClients; ++i) fast += static_cast<double>(after[i] - before[i]) / kSeconds;
  const double slow = static_cast<double>(after[0] - before[0]) / kSeconds;
  // Held to a quarter each, the three fast readers would get 150 KB/s together and the site would
  // waste what the slow one's buffer swallows; sharing, they get what the slow one leaves.
  EXPECT_GT(fast, (kLimit - slow) * 0.9) << "slow " << slow;
  EXPECT_LT(fast + slow, kLimit * 1.1);
  for (int i = 1; i < kClients; ++i) {
    const double each = static_cast<double>(after[i] - before[i]) / kSeconds;
    EXPECT_NEAR(each, fast / 3, fast / 3 * 0.1) << i;
  }
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
