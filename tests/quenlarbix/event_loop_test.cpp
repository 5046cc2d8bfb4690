// The workers' own event loop and its sockets, against plain blocking peers on loopback: bytes
// that come after a read found none, the peer's end arriving with its last bytes, a write held by a
// peer that does not read, cancellation, timers and work from other threads.
#include "quenlarbix/shaping/event_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quenlarbix/shaping/loop_socket.h"

namespace quenlarbix::shaping {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct Read {
  std::optional<error_code> ec;
  std::string bytes;
};

class LoopSocketTest : public ::testing::Test {
 protected:
  LoopSocketTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Ours on the loop, and the peer's blocking end.
  LoopSocket Pair(tcp::socket& peer) {
    tcp::socket ours(io_);
    ours.connect(acceptor_.local_endpoint());
    peer = acceptor_.accept();
    error_code ec;
    LoopSocket socket(loop_, ours.release(), ec);
    EXPECT_FALSE(ec) << ec.message();
    return socket;
  }

  void StartRead(LoopSocket& socket, Read& read) {
    read.ec.reset();
    socket.ReadSome(buffer_, sizeof buffer_, [this, &read](const error_code& ec, std::size_t n) {
      read.ec = ec;
      read.bytes.assign(buffer_, n);
    });
  }

  // Turns the loop until `done` or about a second has gone.
  template <class F>
  bool RunUntil(F done) {
    for (int i = 0; i < 100 && !done(); ++i) loop_.RunFor(10ms);
    return done();
  }

  asio::io_context io_;
  EventLoop loop_;
  tcp::acceptor acceptor_;
  char buffer_[4096];
};

TEST_F(LoopSocketTest, BytesThatComeAfterAReadFoundNoneStillArriveAndNoHandlerRunsInsideItsCall) {
  tcp::socket peer(io_);
  LoopSocket socket = Pair(peer);
  Read read;
  // Nothing there yet: the read waits for the edge.
  StartRead(socket, read);
  loop_.RunFor(20ms);
  EXPECT_FALSE(read.ec);
  asio::write(peer, asio::buffer("first", 5));
  ASSERT_TRUE(RunUntil([&] { return read.ec.has_value(); }));
  EXPECT_FALSE(*read.ec);
  EXPECT_EQ(read.bytes, "first");
  // That read was short, so the socket is known empty; what comes next is seen by its own edge,
  // again and again.
  for (const std::string word : {"second", "third", "fourth"}) {
    StartRead(socket, read);
    loop_.RunFor(5ms);
    EXPECT_FALSE(read.ec) << "nothing was there yet";
    asio::write(peer, asio::buffer(word));
    ASSERT_TRUE(RunUntil([&] { return read.ec.has_value(); })) << word;
    EXPECT_EQ(read.bytes, word);
  }
  // Bytes already waiting: the read is done at once, but its handler runs from the loop.
  asio::write(peer, asio::buffer("waiting", 7));
  loop_.RunFor(20ms);
  StartRead(socket, read);
  EXPECT_FALSE(read.ec) << "ran inside ReadSome";
  loop_.RunFor(1ms);
  ASSERT_TRUE(read.ec);
  EXPECT_EQ(read.bytes, "waiting");
}

TEST_F(LoopSocketTest, ThePeersEndThatCameWithItsLastBytesIsNotMissed) {
  // The case a reader that trusts short reads gets wrong: the bytes and the end arrive before the
  // loop looks, and one edge says both.
  for (const bool wait_first : {false, true}) {
    tcp::socket peer(io_);
    LoopSocket socket = Pair(peer);
    Read read;
    if (wait_first) {
      StartRead(socket, read);
      loop_.RunFor(5ms);
    }
    asio::write(peer, asio::buffer("last words", 10));
    peer.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(20ms);
    if (!wait_first) StartRead(socket, read);
    ASSERT_TRUE(RunUntil([&] { return read.ec.has_value(); }));
    EXPECT_EQ(read.bytes, "last words");
    StartRead(socket, read);
    ASSERT_TRUE(RunUntil([&] { return read.ec.has_value(); })) << "the end was missed";
    EXPECT_EQ(*read.ec, asio::error::eof);
  }
}

TEST_F(LoopSocketTest, AWriteWaitsForAPeerThatDoesNotReadAndThenCompletesWhole) {
  tcp::socket peer(io_);
  LoopSocket socket = Pair(peer);
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::optional<error_code> done;
  std::size_t written = 0;
  // In pieces, as a head and a body go.
  socket.WriteAll({asio::buffer(data.data(), 100), asio::buffer(data.data() + 100, 0),
                   asio::buffer(data.data() + 100, data.size() - 100)},
                  [&](const error_code& ec, std::size_t n) {
                    done = ec;
                    written = n;
                  });
  loop_.RunFor(50ms);
  EXPECT_FALSE(done) << "8 MB fit in the kernel of a peer that reads nothing";
  std::string got(data.size(), '\0');
  std::thread reader([&] { asio::read(peer, asio::buffer(got)); });
  const bool finished = RunUntil([&] { return done.has_value(); });
  reader.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(*done);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);
  // A peer gone: the next write fails instead of waiting.
  peer.close();
  std::this_thread::sleep_for(20ms);
  done.reset();
  for (int i = 0; i < 50 && !(done && *done); ++i) {
    done.reset();
    socket.WriteAll({asio::buffer(data.data(), 65536)},
                    [&](const error_code& ec, std::size_t) { done = ec; });
    RunUntil([&] { return done.has_value(); });
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

TEST_F(LoopSocketTest, CloseAndCancelEndWhatIsUnderWayAsAborted) {
  tcp::socket peer(io_);
  LoopSocket socket = Pair(peer);
  Read read;
  std::optional<error_code> reset;
  StartRead(socket, read);
  socket.WaitError([&](const error_code& ec) { reset = ec; });
  socket.Cancel();
  EXPECT_FALSE(read.ec) << "ran inside Cancel";
  loop_.RunFor(1ms);
  ASSERT_TRUE(read.ec && reset);
  EXPECT_EQ(*read.ec, asio::error::operation_aborted);
  EXPECT_EQ(*reset, asio::error::operation_aborted);
  // Cancelled, the socket still works; closed, it ends its read too and lets the peer see the end.
  StartRead(socket, read);
  socket.Close();
  EXPECT_FALSE(socket.is_open());
  loop_.RunFor(1ms);
  ASSERT_TRUE(read.ec);
  EXPECT_EQ(*read.ec, asio::error::operation_aborted);
  char byte;
  error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(LoopSocketTest, ConnectsOrSaysWhyNot) {
  const tcp::endpoint open = acceptor_.local_endpoint();
  tcp::endpoint closed;
  {
    tcp::acceptor gone(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed = gone.local_endpoint();
  }
  LoopSocket good(loop_);
  LoopSocket bad(loop_);
  std::optional<error_code> good_ec;
  std::optional<error_code> bad_ec;
  good.Connect(open, [&](const error_code& ec) { good_ec = ec; });
  bad.Connect(closed, [&](const error_code& ec) { bad_ec = ec; });
  ASSERT_TRUE(RunUntil([&] { return good_ec && bad_ec; }));
  EXPECT_FALSE(*good_ec) << good_ec->message();
  EXPECT_EQ(*bad_ec, asio::error::connection_refused);
  tcp::socket peer = acceptor_.accept();
  asio::write(peer, asio::buffer("hello", 5));
  Read read;
  StartRead(good, read);
  ASSERT_TRUE(RunUntil([&] { return read.ec.has_value(); }));
  EXPECT_EQ(read.bytes, "hello");
}

// A child process between fork and exec holds a copy of every descriptor: closing ours alone
// would leave the socket registered, its edges aimed at a watcher that is gone.
TEST_F(LoopSocketTest, ASocketClosedWhileAChildHoldsItsDescriptorSendsNoMoreEdges) {
  tcp::socket peer(io_);
  LoopSocket socket = Pair(peer);
  Read read;
  StartRead(socket, read);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::sleep(5);
    _exit(0);
  }
  socket.Close();
  loop_.RunFor(5ms);  // what was the socket's is freed with this turn
  asio::write(peer, asio::buffer("late", 4));
  peer.shutdown(tcp::socket::shutdown_both);
  loop_.RunFor(50ms);  // AddressSanitizer would see an edge reach freed memory
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(read.ec);
  EXPECT_EQ(*read.ec, asio::error::operation_aborted);
}

TEST(EventLoopTest, TimersFireInTheirOrderAndAReplacedOrCancelledOneNever) {
  EventLoop loop;
  LoopTimer early(loop), late(loop), replaced(loop), cancelled(loop), again(loop);
  std::vector<std::string> fired;
  const auto now = LoopClock::now();
  late.Set(now + 30ms, [&] { fired.push_back("late"); });
  early.Set(now + 10ms, [&] { fired.push_back("early"); });
  replaced.Set(now + 5ms, [&] { fired.push_back("replaced, old"); });
  replaced.Set(now + 20ms, [&] { fired.push_back("replaced"); });
  cancelled.Set(now + 1ms, [&] { fired.push_back("cancelled"); });
  cancelled.Cancel();
  int rounds = 0;
  std::function<void()> tick = [&] {
    fired.push_back("again");
    if (++rounds < 3) again.SetAfter(1ms, tick);
  };
  again.Set(now + 40ms, tick);
  loop.RunFor(100ms);
  EXPECT_EQ(fired,
            (std::vector<std::string>{"early", "replaced", "late", "again", "again", "again"}));
  EXPECT_FALSE(again.armed());
}

TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopInOrderAndStopEndsIt) {
  EventLoop loop;
  std::thread::id loop_thread;
  std::vector<int> seen;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    loop.Run();
  });
  std::vector<std::thread> posters;
  std::vector<std::thread::id> ran_on(400);
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        loop.Post([&, t, i] {
          seen.push_back(t * 1000 + i);
          ran_on[static_cast<std::size_t>(t * 100 + i)] = std::this_thread::get_id();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  loop.Post([&] { loop.Stop(); });
  runner.join();
  ASSERT_EQ(seen.size(), 400u);
  for (const auto& id : ran_on) EXPECT_EQ(id, loop_thread);
  // Each thread's work in the order it posted it.
  std::vector<int> last(4, -1);
  for (const int item : seen) {
    EXPECT_GT(item % 1000, last[static_cast<std::size_t>(item / 1000)]);
    last[static_cast<std::size_t>(item / 1000)] = item % 1000;
  }
}

}  // namespace
}  // namespace quenlarbix::shaping
