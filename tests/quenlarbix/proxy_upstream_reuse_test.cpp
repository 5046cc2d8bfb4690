// Keep-alive clients and the Web server connections they use: an idle client gives its connection
// to the pool, the next request of any client takes it, and no request goes to a dead one.
#include "proxy_fixture.h"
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
  EXPECT_EQ(OnLoop([&] { return engine_->core().upstream_pool().size(); }), 1u);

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
  EXPECT_EQ(OnLoop([&] { return engine_->core().upstream_pool().size(); }), 2u);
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
  ASSERT_EQ(OnLoop([&] { return engine_->core().upstream_pool().size(); }), 1u);
  server.CloseAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(OnLoop([&] { return engine_->core().upstream_pool().size(); }), 0u);
  EXPECT_EQ(ask().substr(0, ok.size()), ok) << "on a connection of its own";
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
