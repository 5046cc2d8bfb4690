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

// Forty downloads that share a limit of 4 KB/s are written in turns of 200 bytes, two seconds
// apart for each, so a write's failure comes late: the client's going is noticed without one.
// A client that only shut its sending side still gets its bytes.
TEST_F(Timeouts, AClientThatHangsUpOnAShapedDownloadFreesTheServerAtOnce) {
  RawUpstream upstream(
      RawUpstream::Mode::kAnswer,
      "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(400000, 'x'));
  StartProxy(settings_);
  Configure(upstream.port(), 4096);
  asio::io_context io;
  std::vector<tcp::socket> others;  // they share the limit, and never read
  for (int i = 0; i < 40; ++i) {
    others.emplace_back(io);
    others.back().connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(others.back(), asio::buffer(kGet));
  }
  int ended = 0;
  for (const bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "shut its sending side" : "closed");
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(client, asio::buffer(kGet));
    char data[65536];
    boost::system::error_code ec;
    // Just after its turn, the next one far off; then nothing left unread, so the close is a FIN.
    std::size_t got = 0;
    while (got < 150) got += client.read_some(asio::buffer(data));
    std::this_thread::sleep_for(50ms);
    while (client.available(ec) > 0) got += client.read_some(asio::buffer(data), ec);
    if (half_close) {
      client.shutdown(tcp::socket::shutdown_send, ec);
      const std::size_t before = got;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < until && !ec && got < before + 150) {
        pollfd p{client.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) got += client.read_some(asio::buffer(data), ec);
      }
      EXPECT_FALSE(ec) << "the proxy ended it";
      EXPECT_GE(got, before + 150) << "the download goes on";
    }
    client.close(ec);
    ++ended;
    // A close after a half-close sends nothing: it shows at the next write, in its next turn.
    const auto within = half_close ? 3s : 1s;
    EXPECT_TRUE(Eventually([&] { return upstream.ended() == ended; }, within));
    EXPECT_TRUE(Eventually([&] { return Connections() == others.size(); }, within));
  }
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
