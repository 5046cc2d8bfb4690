// The proxy under clients and servers that misbehave: tunnels, slow readers, random bytes.
#include <malloc.h>

#include <gtest/gtest.h>

#include <random>

#include "proxy_fixture.h"
#include "test_web_server.h"

namespace quenlarbix::shaping::testing {
namespace {

// The first frames travel in the same write as the upgrade request, so bytes that arrive behind
// the head, before the 101 comes back, must reach the server too and return after its answer.
TEST_F(ProxyTest, UpgradedConnectionIsATunnelBothWays) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  const std::string request =
      "GET /upgrade HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  // The length is given because the bytes hold a NUL: 2 + 5 + 2 + 4 = 13, where a plain C string
  // would stop after the seventh.
  const std::string frames = std::string("\x81\x05hello\x00\xff\r\n\r\n", 13);
  asio::write(socket, asio::buffer(request + frames));
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  std::string back(head.size() + frames.size(), '\0');
  // Blocks until the head and the echoed frames have arrived in full; a connection closed earlier
  // throws and fails the test.
  asio::read(socket, asio::buffer(back.data(), back.size()));
  EXPECT_TRUE(back == head + frames) << back;
  // Not HTTP any more: bytes that would be a bad request pass as they are.
  const std::string more = "\x01\x02 not a request\r\n\r\n";
  asio::write(socket, asio::buffer(more));
  std::string echoed(more.size(), '\0');
  asio::read(socket, asio::buffer(echoed.data(), echoed.size()));
  EXPECT_EQ(echoed, more);
}

// Counts the whole process, the test's own allocations included. Blocks that malloc maps
// separately appear only in hblkhd, so large buffers would be missed without it.
std::size_t HeapInUse() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(ProxyTest, ClientsThatDoNotReadNeverMakeTheProxyGrow) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  // Taken once the server and the proxy are running, so their fixed cost is not counted as growth.
  const std::size_t before = HeapInUse();
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 20; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(sockets.back(),
                asio::buffer(std::string("GET /bytes/20000000 HTTP/1.1\r\nHost: a.test\r\n\r\n")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::size_t grown = HeapInUse() - std::min(before, HeapInUse());
  // 20 × 20 MB wait in the Web server and the kernel; the proxy holds a bounded buffer each.
  EXPECT_LT(grown, 20u * 1024 * 1024) << grown;
  // All twenty are still open, so the heap did not stay small because connections were dropped.
  EXPECT_EQ(OnLoop([&] { return engine_->connection_count(); }), 20u);
}

TEST_F(ProxyTest, RandomBytesFromClientsNeverHurt) {
  TestWebServer server("one");
  ProxySettings settings;
  // Short, so that a round that leaves a head unfinished runs out within the 400 ms wait after the
  // loop.
  settings.header_timeout = std::chrono::milliseconds(200);
  StartProxy(settings);
  Configure(server.port(), 1024 * 1024);
  // A fixed seed gives the same rounds on each run, so a failure can be repeated.
  std::mt19937 random(11);
  const std::vector<std::string> pieces = {
      "GET / HTTP/1.1\r\n", "Host: a.test\r\n", "\r\n", "Content-Length: 5\r\n",
      "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "CONNECT x:1 HTTP/1.1\r\n",
      "Connection: upgrade\r\nUpgrade: x\r\n", std::string("\x16\x03\x01\x00\x30\x01", 6),
      std::string("\0\xff\xfe", 3), "GET /bytes/100 HTTP/1.1\r\n", "HEAD / HTTP/1.0\r\n"};
  for (int round = 0; round < 60; ++round) {
    std::string bytes;
    const int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) bytes += pieces[random() % pieces.size()];
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    boost::system::error_code ec;
    // The proxy may already have closed on bad input; with an error code the write does not throw
    // and the rounds go on.
    asio::write(socket, asio::buffer(bytes), ec);
    if (random() % 2) socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);  // leaving at once, mid-exchange
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Curl("/name").body, "one");
  // curl's own connection ends as curl does: its close may still be on the way.
  std::size_t left = 0;
  // Polls for about a second at most, 100 times 10 ms, and stops at the first zero.
  for (int i = 0; i < 100; ++i) {
    left = OnLoop([&] { return engine_->connection_count(); });
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(left, 0u) << "none left behind";
}

TEST_F(ProxyTest, AServerThatIsNotHttpIsPassedThrough) {
  TestWebServer echo("echo", true);
  StartProxy();
  Configure(echo.port());
  // The "response" is the request itself: not a status line, so it is passed on as it is.
  const std::string request = "GET /x HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(socket, asio::buffer(request));
  // What comes back is the request as the proxy forwarded it, 28 bytes longer than the one sent
  // because of the added header line.
  const std::string forwarded = "GET /x HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n"
                                "X-Forwarded-For: 127.0.0.1\r\n\r\n";
  std::string back(forwarded.size(), '\0');
  asio::read(socket, asio::buffer(back.data(), back.size()));
  EXPECT_EQ(back, forwarded);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
