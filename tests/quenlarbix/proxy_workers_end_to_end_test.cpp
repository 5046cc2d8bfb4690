// The proxy engine with four workers on real sockets: one limit for the whole service however the
// visitors are spread, figures that add up, and control requests that reach every worker.
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy_fixture.h"
#include "quenlarbix/admin/figures.h"
#include "quenlarbix/shaping/worker_group.h"
#include "test_web_server.h"

namespace quenlarbix::shaping::testing {
namespace {

constexpr std::uint32_t kWorkers = 4;

// Threads of this process named as the workers name theirs.
std::size_t WorkerThreads() {
  std::size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string comm = Slurp(std::string("/proc/self/task/") + entry->d_name + "/comm");
      count += comm.starts_with("quenlarbix-w");
    }
    closedir(dir);
  }
  return count;
}

class WorkersTest : public ProxyTest {
 protected:
  void StartWorkers(ProxySettings settings = {}) {
    settings.workers = kWorkers;
    StartProxy(settings);
  }

  // Open connections on each worker, read on its own loop.
  std::vector<std::size_t> ConnectionsPerWorker() {
    std::vector<std::size_t> counts;
    OnLoop([&] {
      engine_->group().OnEach(
          [&](ShapingCore& core) { counts.push_back(core.connection_count()); });
    });
    return counts;
  }

  // Starts `count` downloads of `bytes` each at once; each line of the result is one download's
  // "seconds bytes_of_body bytes_of_head".
  std::future<std::string> Downloads(int count, std::size_t bytes, const std::string& host) {
    std::string command;
    for (int i = 0; i < count; ++i) {
      command += "curl -s --max-time 30 -H 'Host: " + host +
                 "' -w '%{time_total} %{size_download} %{size_header}\\n' -o " +
                 (dir_ / std::to_string(i)).string() + " '" +
                 Url("/bytes/" + std::to_string(bytes)) + "' & ";
    }
    command += "wait";
    return std::async(std::launch::async, [command] { return Shell(command); });
  }

  void HoldsOneSiteLimit(int downloads, std::uint32_t limit);
};

// Downloads that all begin at once and are read as fast as they come, each counted apart.
class Readers {
 public:
  Readers(std::uint16_t port, int count, std::size_t bytes) : counts_(count, 0) {
    const std::string request = "GET /bytes/" + std::to_string(bytes) +
                                " HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      sockets_.emplace_back(io_).connect({asio::ip::make_address("127.0.0.1"), port});
    }
    for (auto& socket : sockets_) asio::write(socket, asio::buffer(request));
    for (std::size_t i = 0; i < sockets_.size(); ++i) Read(i);
  }
  // Reads for `time`, or until every download is over.
  void RunFor(std::chrono::milliseconds time) { io_.run_for(time); }
  bool done() const { return open_ == 0; }
  const std::vector<std::uint64_t>& counts() const { return counts_; }
  std::uint64_t total() const { return std::accumulate(counts_.begin(), counts_.end(), 0ull); }

 private:
  void Read(std::size_t i) {
    ++open_;
    sockets_[i].async_read_some(asio::buffer(buffers_[i % buffers_.size()]),
                                [this, i](const boost::system::error_code& ec, std::size_t n) {
                                  --open_;
                                  counts_[i] += n;
                                  if (!ec) Read(i);
                                });
  }
  asio::io_context io_;
  std::deque<tcp::socket> sockets_;
  std::vector<std::uint64_t> counts_;
  std::array<std::array<char, 65536>, 4> buffers_{};
  int open_ = 0;
};

double Jain(const std::vector<std::uint64_t>& xs) {
  double sum = 0;
  double squares = 0;
  for (const auto x : xs) {
    sum += static_cast<double>(x);
    squares += static_cast<double>(x) * static_cast<double>(x);
  }
  return squares == 0 ? 0 : sum * sum / (static_cast<double>(xs.size()) * squares);
}

// One site's limit held by `downloads` downloads spread over the workers.
void WorkersTest::HoldsOneSiteLimit(int downloads, std::uint32_t limit) {
  TestWebServer server("one");
  StartWorkers();
  Configure(server.port(), limit);
  // Each download takes about five seconds at its fair share.
  const std::size_t each = limit * 5 / downloads;
  Readers readers(port_, downloads, each);
  readers.RunFor(std::chrono::milliseconds(1000));
  const std::uint64_t first_second = readers.total();
  const std::vector<std::uint64_t> at_first = readers.counts();
  const std::vector<std::size_t> spread = ConnectionsPerWorker();
  readers.RunFor(std::chrono::milliseconds(1500));
  // The statistics block adds up the workers' meters.
  const tdrv::TrafficStats stats = Stats();
  readers.RunFor(std::chrono::milliseconds(1500));
  const std::uint64_t four_seconds = readers.total();
  std::vector<std::uint64_t> got = readers.counts();
  for (std::size_t i = 0; i < got.size(); ++i) got[i] -= at_first[i];
  for (int i = 0; i < 100 && !readers.done(); ++i) readers.RunFor(std::chrono::milliseconds(100));
  ASSERT_TRUE(readers.done());

  for (std::size_t w = 0; w < spread.size(); ++w) EXPECT_GT(spread[w], 0u) << "worker " << w;
  EXPECT_LT(first_second, limit * 1.1);
  EXPECT_GT(stats.total_out_rate, limit * 0.85);
  EXPECT_LT(stats.total_out_rate, limit * 1.15);
  EXPECT_EQ(stats.site_out_rates[0], stats.total_out_rate);
  EXPECT_GT(four_seconds, limit * 4 * 0.95);
  EXPECT_LT(four_seconds, limit * 4 * 1.05);
  // Fair across workers as within one.
  EXPECT_GT(Jain(got), 0.98);

  // Every byte the clients received is counted once, whichever worker sent it.
  admin::Figures figures;
  OnLoop([&] { admin::Collect(engine_->group(), figures); });
  EXPECT_EQ(figures.sent_bytes, readers.total());
  EXPECT_GE(readers.total(), each * downloads);
  EXPECT_EQ(figures.sites.at(0).limit, limit);
  EXPECT_EQ(figures.answers[2], static_cast<std::uint64_t>(downloads));
}

TEST_F(WorkersTest, OneSiteLimitHoldsForAFewDownloadsOverEveryWorker) {
  HoldsOneSiteLimit(8, 400 * 1024);
}

TEST_F(WorkersTest, OneSiteLimitHoldsForAHundredDownloadsOverEveryWorker) {
  HoldsOneSiteLimit(100, 2 * 1024 * 1024);
}

TEST_F(WorkersTest, PerVisitorCapHoldsAcrossTheConnectionsOfOneAddress) {
  TestWebServer server("one");
  StartWorkers();
  constexpr std::uint32_t kCap = 200 * 1024;
  tdrv::DriverConfig config{};
  config.server_port = htons(server.port());
  config.per_ip_limit = kCap;
  OnLoop([&] {
    engine_->SetConfig(config);
    engine_->SetShapingFlag(1);
  });
  constexpr int kConnections = 8;
  const std::size_t each = kCap * 3 / kConnections;
  const auto start = std::chrono::steady_clock::now();
  auto downloads = Downloads(kConnections, each, "b.test");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::vector<std::size_t> spread = ConnectionsPerWorker();
  downloads.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(kConnections * each) / seconds;
  EXPECT_GT(rate, kCap * 0.85);
  EXPECT_LT(rate, kCap * 1.05);
  // One address, one worker: its connections share one bucket.
  EXPECT_EQ(std::count(spread.begin(), spread.end(), 0u), kWorkers - 1);
}

TEST_F(WorkersTest, ControlRequestsAndReloadsReachEveryWorkerAndStopJoinsThem) {
  TestWebServer server("one");
  StartWorkers();
  EXPECT_EQ(WorkerThreads(), kWorkers);
  Configure(server.port(), 12345);
  ProxySettings changed = OnLoop([&] { return engine_->group().settings(); });
  changed.idle_timeout = std::chrono::milliseconds(4321);
  std::string why;
  EXPECT_TRUE(OnLoop([&] { return engine_->Reload(changed, &why); })) << why;
  struct Seen {
    std::uint32_t limit;
    bool shaping;
    std::chrono::milliseconds idle;
  };
  std::vector<Seen> seen;
  OnLoop([&] {
    engine_->group().OnEach([&](ShapingCore& core) {
      seen.push_back({core.policy().config().site_limits[0], core.policy().shaping(),
                      core.settings().idle_timeout});
    });
  });
  ASSERT_EQ(seen.size(), kWorkers);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.limit, 12345u);
    EXPECT_TRUE(s.shaping);
    EXPECT_EQ(s.idle, std::chrono::milliseconds(4321));
  }
  changed.workers = kWorkers + 1;
  EXPECT_FALSE(OnLoop([&] { return engine_->Reload(changed, &why); }));
  EXPECT_NE(why.find("workers"), std::string::npos);
  const EngineStatus status = OnLoop([&] { return engine_->Status(); });
  EXPECT_NE(std::find(status.notes.begin(), status.notes.end(), "workers=4"), status.notes.end());

  // A download under way when the engine goes: its worker closes it, and every thread ends.
  auto download = Downloads(1, 50'000'000, "a.test");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  OnLoop([&] { engine_.reset(); });
  download.get();
  EXPECT_EQ(WorkerThreads(), 0u);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
