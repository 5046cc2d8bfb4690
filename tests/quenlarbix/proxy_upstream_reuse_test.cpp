// Keep-alive clients and the Web server connections they use: an idle client gives its connection
// to the pool, the next request of any client takes it, and no request goes to a dead one.
#include "proxy_fixture.h"
#include "raw_upstream.h"
#include "test_web_server.h"

namespace quenlarbix::shaping::testing {
namespace {

// One keep-alive client on a raw socket: sends a request, reads its whole response.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // The body of /bytes/N, N bytes long.
  std::string Get(std::size_t n) {
    const std::string request =
        "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: a.test\r\n\r\n";
    asio::write(socket_, asio::buffer(request));
    std::string reply;
    char data[4096];
    boost::system::error_code ec;
    while (reply.find("\r\n\r\n") == std::string::npos ||
           reply.size() - reply.find("\r\n\r\n") - 4 < n) {
      const std::size_t got = socket_.read_some(asio::buffer(data), ec);
      if (ec) break;
      reply.append(data, got);
    }
    const auto body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }
  void Close() { socket_.close(); }
  // The proxy closed its side within `wait`.
  bool Ended(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

TEST_F(ProxyTest, IdleKeepAliveClientsShareWebServerConnections) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  KeepAliveClient first(port_);
  EXPECT_TRUE(first.Get(1000) == Pattern(1000));
  EXPECT_EQ(server.connections(), 1);
  // Idle past a second, at the next housekeeping: parked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 1u);

  KeepAliveClient second(port_);
  EXPECT_TRUE(second.Get(2000) == Pattern(2000));
  EXPECT_EQ(server.connections(), 1) << "the second client took the parked connection";
  // The first one's next request finds the pool empty and connects anew.
  EXPECT_TRUE(first.Get(3000) == Pattern(3000));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(second.Get(4000) == Pattern(4000));
  EXPECT_EQ(server.connections(), 2);
  // Parked clients (awaited without a buffer) that go away are seen to go at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 2u);
  first.Close();
  second.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(OnLoop([&] { return engine_->connection_count(); }), 0u);
}

// A Web server that answers "ok" to every request and, when told, closes every connection it has
// while it goes on listening: as one whose keep-alive timeout passed.
class ClosingServer {
 public:
  ClosingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (true) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        ++connections_;
        sockets_.push_back(socket);
        workers_.emplace_back([socket] {
          std::string pending;
          char data[4096];
          boost::system::error_code e;
          while (true) {
            const std::size_t n = socket->read_some(asio::buffer(data), e);
            if (e) return;
            pending.append(data, n);
            for (auto end = pending.find("\r\n\r\n"); end != std::string::npos;
                 end = pending.find("\r\n\r\n")) {
              pending.erase(0, end + 4);
              asio::write(
                  *socket,
                  asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), e);
            }
          }
        });
      }
    });
  }
  ~ClosingServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    CloseAll();
    for (auto& worker : workers_) worker.join();
  }
  void CloseAll() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  int connections_ = 0;
};

TEST_F(ProxyTest, AParkedConnectionTheServerClosedIsNotUsed) {
  ClosingServer server;
  StartProxy();
  Configure(server.port());
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string request = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  asio::io_context io;
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port_});
  const auto ask = [&] {
    asio::write(client, asio::buffer(request));
    std::string reply(ok.size() + 100, '\0');
    boost::system::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(reply), ec);
    return reply.substr(0, n);
  };
  EXPECT_EQ(ask().substr(0, ok.size()), ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 1u);
  server.CloseAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 0u);
  EXPECT_EQ(ask().substr(0, ok.size()), ok) << "on a connection of its own";
  EXPECT_EQ(server.connections(), 2);
}

// A reload's timeouts reach the clients already idle (and parked) as well.
TEST_F(ProxyTest, AReloadedIdleTimeoutReachesParkedClients) {
  TestWebServer server("one");
  ProxySettings settings;
  settings.idle_timeout = std::chrono::seconds(60);
  StartProxy(settings);
  Configure(server.port());
  KeepAliveClient client(port_);
  EXPECT_TRUE(client.Get(100) == Pattern(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // parked
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;  // a listener of its own; the client stays on the old one
  settings.idle_timeout = std::chrono::seconds(1);
  std::string why;
  ASSERT_TRUE(OnLoop([&] { return engine_->Reload(settings, &why); })) << why;
  EXPECT_TRUE(client.Ended(std::chrono::milliseconds(2500)));
}

// Reloads keep no settings that no connection uses any more: a service reloaded every few minutes
// for months does not grow by it.
TEST_F(ProxyTest, AReloadLetsTheOldSettingsGoOnceTheirConnectionsFollow) {
  TestWebServer server("one");
  ProxySettings settings;
  StartProxy(settings);
  Configure(server.port());
  KeepAliveClient client(port_);
  EXPECT_TRUE(client.Get(100) == Pattern(100));
  using Version = std::weak_ptr<const ProxySettings>;
  const auto version = [this] {
    return OnCore([](ShapingCore& core) { return Version(core.settings_version()); });
  };
  const auto gone = [this](const Version& v) {
    return OnCore([&v](ShapingCore&) { return v.expired(); });
  };
  const Version first = version();
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;
  std::string why;
  Version between;
  for (int i = 0; i < 3; ++i) {
    settings.idle_timeout = std::chrono::seconds(60 + i);
    ASSERT_TRUE(OnLoop([&] { return engine_->Reload(settings, &why); })) << why;
    if (i == 0) between = version();
  }
  EXPECT_TRUE(gone(between)) << "no connection ever used it";
  EXPECT_FALSE(gone(first)) << "the open connection's timeouts still come from it";
  EXPECT_TRUE(client.Get(200) == Pattern(200));  // its next exchange follows the reload
  EXPECT_TRUE(gone(first));
}

// A reload that keeps no idle connections empties the pool and keeps it empty.
TEST_F(ProxyTest, AReloadedPoolSizeApplies) {
  TestWebServer server("one");
  ProxySettings settings;
  StartProxy(settings);
  Configure(server.port());
  KeepAliveClient first(port_);
  EXPECT_TRUE(first.Get(100) == Pattern(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 1u);
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;
  settings.upstream_idle_connections = 0;
  std::string why;
  ASSERT_TRUE(OnLoop([&] { return engine_->Reload(settings, &why); })) << why;
  EXPECT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 0u);
  EXPECT_TRUE(first.Get(200) == Pattern(200));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 0u);
}

// A Web server that answers the first request on each connection and closes the connection at
// the next one without a word: one whose keep-alive timeout ran out just as a request came.
class OneShotServer {
 public:
  OneShotServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        ++connections_;
        workers_.emplace_back([s = std::move(socket)]() mutable {
          std::string pending;
          char data[4096];
          boost::system::error_code e;
          for (int answered = 0;;) {
            const std::size_t n = s.read_some(asio::buffer(data), e);
            if (e) return;
            pending.append(data, n);
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            pending.erase(0, end + 4);
            if (answered++ > 0) return;  // closes
            asio::write(
                s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), e);
          }
        });
      }
    });
  }
  ~OneShotServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

// A request that may go twice goes again on a fresh connection; one that may not gets the 502.
TEST_F(ProxyTest, ARequestAPooledConnectionLostIsRetriedWhenItMayBe) {
  OneShotServer server;
  StartProxy();
  Configure(server.port());
  for (const auto& [method, status] :
       {std::pair{"GET", "HTTP/1.1 200"}, std::pair{"POST", "HTTP/1.1 502"}}) {
    const RawReply first = RawExchange(port_, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
                                       std::chrono::milliseconds(2500));
    EXPECT_EQ(first.bytes.substr(0, 12), "HTTP/1.1 200");
    ASSERT_EQ(OnCore([](ShapingCore& core) { return core.upstream_pool().size(); }), 1u);
    const RawReply second = RawExchange(
        port_, std::string(method) + " / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 0\r\n\r\n",
        std::chrono::milliseconds(500));
    EXPECT_EQ(second.bytes.substr(0, 12), status) << method;
  }
  EXPECT_EQ(server.connections(), 3) << "one fresh connection, for the GET alone";
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
