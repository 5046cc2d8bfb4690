// Every wait of a proxied connection ends: the client is told what it is owed, the Web server's
// side is closed, and no descriptor outlives both of its peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "proxy_fixture.h"
#include "raw_upstream.h"
#include "tls_hello.h"

namespace quenlarbix::shaping::testing {
namespace {

using namespace std::chrono_literals;

class Timeouts : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    settings_.header_timeout = 300ms;
    settings_.body_timeout = 300ms;
    settings_.response_timeout = 300ms;
    settings_.response_stall_timeout = 300ms;
    settings_.connect_timeout = 300ms;
  }

  void Start(std::uint16_t upstream_port) {
    StartProxy(settings_);
    Configure(upstream_port);
  }

  ProxyEvents& Events() { return engine_->core().events(); }
  std::size_t Connections() {
    return OnLoop([&] { return engine_->connection_count(); });
  }

  struct Reply {
    std::string bytes;
    bool closed = false;
    std::chrono::milliseconds took{};
  };
  // Sends `bytes` and reads until the proxy closes (or 5 s pass).
  Reply Exchange(const std::string& bytes) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    const auto start = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(bytes));
    Reply reply;
    char data[4096];
    boost::system::error_code ec;
    while (true) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const std::size_t n = socket.read_some(asio::buffer(data), ec);
      if (ec) {
        reply.closed = true;
        break;
      }
      reply.bytes.append(data, n);
    }
    reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return reply;
  }

  static bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ProxySettings settings_;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";

TEST_F(Timeouts, ASilentServerGets504AndBothSidesClose) {
  RawUpstream upstream(RawUpstream::Mode::kSilent);
  Start(upstream.port());
  const Reply reply = Exchange(kGet);
  EXPECT_EQ(reply.bytes.substr(0, 24), "HTTP/1.1 504 Gateway Tim");
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(Eventually([&] { return upstream.ended() == 1; }, 1s));
  EXPECT_EQ(Events().timeouts(Timeout::kUpstreamResponse), 1u);
  EXPECT_EQ(Events().local_answers(5), 1u);
}

TEST_F(Timeouts, AStalledBodyGets408AndBothSidesClose) {
  RawUpstream upstream(RawUpstream::Mode::kSilent);
  Start(upstream.port());
  for (const std::string& body :
       {std::string("Content-Length: 100\r\n\r\nabc"),
        std::string("Transfer-Encoding: chunked\r\n\r\n5;ext-that-never-ends")}) {
    const int before = upstream.ended();
    const Reply reply = Exchange("POST / HTTP/1.1\r\nHost: a.test\r\n" + body);
    EXPECT_EQ(reply.bytes.substr(0, 12), "HTTP/1.1 408") << body;
    EXPECT_TRUE(reply.closed) << body;
    EXPECT_TRUE(Eventually([&] { return upstream.ended() == before + 1; }, 1s)) << body;
  }
  EXPECT_EQ(Events().timeouts(Timeout::kRequestBody), 2u);
}

TEST_F(Timeouts, ClientsThatHangUpWhileWaitingFreeTheServerAtOnce) {
  settings_.response_timeout = 60s;
  RawUpstream upstream(RawUpstream::Mode::kSilent);
  Start(upstream.port());
  {
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 50; ++i) {
      clients.emplace_back(io);
      clients.back().connect({asio::ip::make_address("127.0.0.1"), port_});
      asio::write(clients.back(), asio::buffer(kGet));
    }
    ASSERT_TRUE(Eventually([&] { return upstream.connections() == 50; }, 3s));
  }  // all fifty hang up
  EXPECT_TRUE(Eventually([&] { return upstream.ended() == 50; }, 1s)) << upstream.ended();
  EXPECT_EQ(Connections(), 0u);
}

TEST_F(Timeouts, AServerThatClosesWithoutAResponseGets502) {
  RawUpstream upstream(RawUpstream::Mode::kClose);
  Start(upstream.port());
  const Reply reply = Exchange(kGet);
  EXPECT_EQ(reply.bytes.substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(Events().failures(UpstreamFailure::kClosedWithoutResponse), 1u);
}

TEST_F(Timeouts, AResponseThatStallsEndsTheConnection) {
  RawUpstream upstream(RawUpstream::Mode::kStall,
                       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  Start(upstream.port());
  const Reply reply = Exchange(kGet);
  EXPECT_EQ(reply.bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(reply.closed);
  EXPECT_LT(reply.took, 3s);
  EXPECT_TRUE(Eventually([&] { return upstream.ended() == 1; }, 1s));
  EXPECT_EQ(Events().timeouts(Timeout::kUpstreamStall), 1u);
  EXPECT_EQ(Events().answers(2), 1u);
}

TEST_F(Timeouts, AServerThatCannotBeReachedGets502) {
  // A listener whose queue is full drops further connects unanswered.
  asio::io_context io;
  tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  std::vector<int> fillers;
  const auto target = full.local_endpoint();
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  Start(full.local_endpoint().port());
  const Reply reply = Exchange(kGet);
  EXPECT_EQ(reply.bytes.substr(0, 24), "HTTP/1.1 502 Bad Gateway");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(Events().timeouts(Timeout::kUpstreamConnect), 1u);
  EXPECT_EQ(Events().failures(UpstreamFailure::kConnectTimeout), 1u);
  for (const int fd : fillers) ::close(fd);
}

TEST_F(Timeouts, HalfAClientHelloIsClosedWithoutAWord) {
  RawUpstream upstream(RawUpstream::Mode::kSilent);
  Start(upstream.port());
  const Reply reply = Exchange(MakeClientHello("a.test").substr(0, 20));
  EXPECT_EQ(reply.bytes, "");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(Events().timeouts(Timeout::kRequestHead), 1u);
  EXPECT_EQ(upstream.connections(), 0);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
