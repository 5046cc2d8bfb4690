// The proxy engine with four workers on real sockets: one limit for the whole service however the
// visitors are spread, figures that add up, and control requests that reach every worker.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// One site's limit held by `downloads` downloads spread over the workers.
void WorkersTest::HoldsOneSiteLimit(int downloads, std::uint32_t limit) {
  const struct {
    int downloads;
    std::uint32_t limit;
  } c{downloads, limit};
  {
    TestWebServer server("one");
    StartWorkers();
    Configure(server.port(), c.limit);
    // Each download takes about four seconds at its fair share.
    const std::size_t each = c.limit * 4 / c.downloads;
    const auto start = std::chrono::steady_clock::now();
    auto downloads = Downloads(c.downloads, each, "a.test");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const tdrv::TrafficStats first_second = Stats();
    const std::vector<std::size_t> spread = ConnectionsPerWorker();
    std::istringstream lines(downloads.get());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (std::size_t w = 0; w < spread.size(); ++w) EXPECT_GT(spread[w], 0u) << "worker " << w;
    std::uint64_t received = 0;
    double shortest = 1e9;
    double longest = 0;
    for (double t; lines >> t;) {
      std::uint64_t body = 0;
      std::uint64_t head = 0;
      lines >> body >> head;
      EXPECT_EQ(body, each);
      received += body + head;
      shortest = std::min(shortest, t);
      longest = std::max(longest, t);
    }
    const double rate = static_cast<double>(c.downloads * each) / seconds;
    EXPECT_GT(rate, c.limit * 0.9);
    EXPECT_LT(rate, c.limit * 1.05);
    EXPECT_LT(first_second.total_out_rate, c.limit * 1.1);
    // Fair across workers: the downloads finish together.
    EXPECT_LT(longest, shortest * 1.25) << shortest << " to " << longest;

    // Every byte the clients received is counted once, whichever worker sent it.
    admin::Figures figures;
    OnLoop([&] { admin::Collect(engine_->group(), figures); });
    EXPECT_EQ(figures.sent_bytes, received);
    EXPECT_EQ(figures.sites.at(0).limit, c.limit);
    EXPECT_EQ(figures.answers[2], static_cast<std::uint64_t>(c.downloads));
  }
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
