// Every wait of a proxied connection ends: the client is told what it is owed, the Web server's
// side is closed, and no descriptor outlives both of its peers.
#include <sys/socket.h>

#include <gtest/gtest.h>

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
  std::size_t Connections() { return OnLoop([&] { return engine_->connection_count(); }); }

  ProxySettings settings_;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
const std::string kPost = "POST / HTTP/1.1\r\nHost: a.test\r\n";

TEST_F(Timeouts, EachWaitEndsWithWhatTheClientIsOwed) {
  using Mode = RawUpstream::Mode;
  const struct {
    const char* name;
    Mode mode;
    std::string request;
    std::string reply;  // how the answer begins; empty: nothing at all
    std::function<std::uint64_t(const ProxyEvents&)> counted;
  } cases[] = {
      {"silent server", Mode::kSilent, kGet, "HTTP/1.1 504 Gateway Timeout",
       [](const ProxyEvents& e) { return e.timeouts(Timeout::kUpstreamResponse); }},
      {"stalled body", Mode::kSilent, kPost + "Content-Length: 100\r\n\r\nabc",
       "HTTP/1.1 408 Request Timeout",
       [](const ProxyEvents& e) { return e.timeouts(Timeout::kRequestBody); }},
      {"stalled chunk extension", Mode::kSilent,
       kPost + "Transfer-Encoding: chunked\r\n\r\n5;ext-that-never-ends",
       "HTTP/1.1 408 Request Timeout",
       [](const ProxyEvents& e) { return e.timeouts(Timeout::kRequestBody); }},
      {"stalled response", Mode::kStall, kGet, "HTTP/1.1 200 OK\r\nContent-Length: 100",
       [](const ProxyEvents& e) { return e.timeouts(Timeout::kUpstreamStall); }},
      {"server closes without a response", Mode::kClose, kGet, "HTTP/1.1 502 Bad Gateway",
       [](const ProxyEvents& e) { return e.failures(UpstreamFailure::kClosedWithoutResponse); }},
      {"half a ClientHello", Mode::kSilent, MakeClientHello("a.test").substr(0, 20), "",
       [](const ProxyEvents& e) { return e.timeouts(Timeout::kRequestHead); }},
  };
  StartProxy(settings_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(c.mode, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" +
                                     std::string(100, 'x'));
    Configure(upstream.port());
    const std::uint64_t before = c.counted(Events());
    const RawReply reply = RawExchange(port_, c.request, 3s);
    EXPECT_EQ(reply.bytes.substr(0, c.reply.size()), c.reply);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.bytes, "");
    }
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(c.counted(Events()), before + 1);
    // Both descriptors go: the client's (it saw the close) and the Web server's.
    EXPECT_TRUE(Eventually([&] { return upstream.ended() == upstream.connections(); }, 1s));
    EXPECT_TRUE(Eventually([&] { return Connections() == 0; }, 1s));
  }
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
  Start(target.port());
  const RawReply reply = RawExchange(port_, kGet, 3s);
  EXPECT_EQ(reply.status(), 502);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(Events().timeouts(Timeout::kUpstreamConnect), 1u);
  EXPECT_EQ(Events().failures(UpstreamFailure::kConnectTimeout), 1u);
  EXPECT_TRUE(Eventually([&] { return Connections() == 0; }, 1s));
  for (const int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
