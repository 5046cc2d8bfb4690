// The pool of idle Web server connections on its own, against plain local sockets: what it keeps,
// for how long, and that a connection the server closed never comes out of it.
#include "quenlarbix/shaping/upstream_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace quenlarbix::shaping {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Connected pairs: the proxy's end (to pool) and the Web server's end (to close or write on).
class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  LoopSocket Connect() {
    tcp::socket proxy_end(io_);
    proxy_end.connect(acceptor_.local_endpoint());
    servers_.push_back(acceptor_.accept());
    boost::system::error_code ec;
    LoopSocket socket(loop_, proxy_end.release(), ec);
    EXPECT_FALSE(ec) << ec.message();
    return socket;
  }
  tcp::socket& server(std::size_t i) { return servers_[i]; }

  asio::io_context io_;
  EventLoop loop_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> servers_;
};

TEST_F(PoolTest, HandsBackTheNewestOpenConnectionPerServer) {
  UpstreamPool pool(2, 30s);
  EXPECT_FALSE(pool.Take("a:80"));
  pool.Give("a:80", Connect());
  pool.Give("a:80", Connect());
  pool.Give("a:80", Connect());  // past the bound: the oldest goes
  pool.Give("b:80", Connect());
  EXPECT_EQ(pool.size(), 3u);
  auto taken = pool.Take("a:80");
  ASSERT_TRUE(taken);
  boost::system::error_code ec;
  EXPECT_EQ(taken->local_endpoint(ec), server(2).remote_endpoint()) << "the newest";
  ASSERT_TRUE(pool.Take("a:80"));
  EXPECT_FALSE(pool.Take("a:80"));
  EXPECT_TRUE(pool.Take("b:80"));
  EXPECT_EQ(pool.reused(), 3u);
  // The one pushed out was closed: its server sees the end.
  char byte;
  server(0).read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(PoolTest, AConnectionTheServerClosedOrWroteOnIsNeverHandedOut) {
  UpstreamPool pool(8, 30s);
  // Closed while pooled, before the pool's watcher could run: the check at taking sees it.
  pool.Give("a:80", Connect());
  server(0).close();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pool.Take("a:80"));
  // Closed, and the event loop ran: the watcher dropped it at once.
  pool.Give("a:80", Connect());
  server(1).close();
  loop_.RunFor(100ms);
  EXPECT_EQ(pool.size(), 0u);
  // Bytes nobody asked for make a connection useless too.
  pool.Give("a:80", Connect());
  asio::write(server(2), asio::buffer("x", 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pool.Take("a:80"));
  // Closed before it was even given.
  auto closed = Connect();
  server(3).close();
  std::this_thread::sleep_for(50ms);
  pool.Give("a:80", std::move(closed));
  EXPECT_EQ(pool.size(), 0u);
  // A live one still comes back, its watcher cancelled.
  pool.Give("a:80", Connect());
  auto live = pool.Take("a:80");
  ASSERT_TRUE(live);
  loop_.RunFor(50ms);
  EXPECT_TRUE(live->is_open());
}

TEST_F(PoolTest, IdleConnectionsExpireAndNoneAreKeptWithABoundOfZero) {
  UpstreamPool pool(8, 0ms);
  pool.Give("a:80", Connect());
  pool.Give("b:80", Connect());
  pool.Expire();
  EXPECT_EQ(pool.size(), 0u);
  UpstreamPool none(0, 30s);
  none.Give("a:80", Connect());
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace quenlarbix::shaping
