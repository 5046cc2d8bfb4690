// Three instances of the shaping service and a real redis-server on loopback: the cluster holds
// one limit together, follows the demand, and survives Redis and an instance going away.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cluster_rig.h"
#include "driver/cluster_request.h"

namespace quenlarbix::cluster::testing {
namespace {

using namespace std::chrono_literals;
using Mode = ClusterMember::Mode;

constexpr std::uint32_t kLimit = 1'000'000;

double Sum(const std::vector<double>& xs) {
  double total = 0;
  for (double x : xs) total += x;
  return total;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  void StartInstances(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) StartInstance(i);
  }
  void StartInstance(std::size_t i) {
    static const char* const names[] = {"a", "b", "c"};
    instances_[i] = std::make_unique<Instance>(names[i], redis_.port());
    instances_[i]->Configure(SiteConfig(web_.port(), kLimit));
  }
  bool AllIn(Mode mode, std::chrono::milliseconds most) {
    return Within(most, [&] {
      for (auto& instance : instances_) {
        if (instance && instance->mode() != mode) return false;
      }
      return true;
    });
  }
  void Flows(std::size_t i, int n) {
    downloads_[i].reset();
    if (n > 0) downloads_[i] = std::make_unique<Downloads>(instances_[i]->port(), n, bytes_[i]);
  }
  std::vector<double> Rates(std::chrono::milliseconds span) {
    return RatesOver({&bytes_[0], &bytes_[1], &bytes_[2]}, span);
  }

  RedisServer redis_;
  shaping::testing::TestWebServer web_{"web"};
  std::unique_ptr<Instance> instances_[3];
  std::atomic<std::uint64_t> bytes_[3]{};
  // Before the instances, so that no download outlives its proxy.
  std::unique_ptr<Downloads> downloads_[3];

  void TearDown() override {
    for (auto& d : downloads_) d.reset();
    for (auto& i : instances_) i.reset();
  }
};

TEST_F(ClusterTest, HoldsOneLimitTogetherAndFollowsTheDemand) {
  StartInstances(3);
  ASSERT_TRUE(AllIn(Mode::kShared, 2s));
  Flows(0, 1);
  Flows(1, 3);
  Flows(2, 6);
  std::this_thread::sleep_for(1500ms);
  auto r = Rates(2s);
  EXPECT_NEAR(Sum(r), kLimit, kLimit * 0.08) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_GT(r[2], 3 * r[0]) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_GT(r[1], 1.5 * r[0]);
  EXPECT_GT(r[2], 1.4 * r[1]);

  // What tarnovelle-ctl shows: every instance, and the site with each one's share and rate.
  const auto report = nlohmann::json::parse(instances_[0]->Report());
  EXPECT_EQ(report["state"], "shared");
  EXPECT_EQ(report["redis_tls"], false);
  EXPECT_EQ(report["instances"].size(), 3u);
  ASSERT_EQ(report["pools"].size(), 1u);
  EXPECT_EQ(report["pools"][0]["kind"], "site");
  EXPECT_EQ(report["pools"][0]["limit"], kLimit);
  std::uint64_t shares = 0;
  for (const auto& member : report["pools"][0]["instances"])
    shares += member["share"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(shares), kLimit, kLimit * 0.01);
  EXPECT_GT(report["redis_commands_per_second"].get<double>(), 3.0);
  EXPECT_LT(report["redis_commands_per_second"].get<double>(), 6.0);
  // The same through the control device's own request.
  const ControlOutcome answer = instances_[1]->Control(tarnovelle::driver::DriverReadCluster,
                                                       tarnovelle::driver::kClusterReportSize);
  ASSERT_EQ(answer.status, protocol::Status::kOk);
  EXPECT_EQ(nlohmann::json::parse(answer.output)["instance"], "b");
  EXPECT_EQ(instances_[1]->Control(tarnovelle::driver::DriverReadCluster, 16).status,
            protocol::Status::kOutputTooSmall);

  // The split turns round to 6:3:1.
  Flows(0, 6);
  Flows(2, 1);
  std::this_thread::sleep_for(1000ms);
  r = Rates(1500ms);
  EXPECT_NEAR(Sum(r), kLimit, kLimit * 0.08) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_GT(r[0], 3 * r[2]) << r[0] << " " << r[1] << " " << r[2];

  // One instance's traffic stops: the others take its share.
  Flows(1, 0);
  std::this_thread::sleep_for(1000ms);
  r = Rates(1s);
  EXPECT_NEAR(r[0] + r[2], kLimit, kLimit * 0.08) << r[0] << " " << r[2];
  EXPECT_LT(r[1], kLimit * 0.01);

  // An instance on another configuration block says so; the others do not.
  instances_[2]->Configure(SiteConfig(web_.port(), kLimit / 2));
  ASSERT_TRUE(Within(1s, [&] {
    return nlohmann::json::parse(instances_[2]->Report())["config_differs"] == true;
  }));
  EXPECT_EQ(LinesWith(instances_[2]->Log(), "configuration block differs from that of a, b"), 1u);
  std::this_thread::sleep_for(500ms);  // the others have read c's claim too
  EXPECT_EQ(LinesWith(instances_[0]->Log(), "differs"), 0u);
  EXPECT_EQ(nlohmann::json::parse(instances_[0]->Report())["config_differs"], false);
}

TEST_F(ClusterTest, FallsBackWithoutRedisAndGivesBackAStoppedInstancesShare) {
  StartInstances(3);
  ASSERT_TRUE(AllIn(Mode::kShared, 2s));
  for (std::size_t i = 0; i < 3; ++i) Flows(i, 2);
  std::this_thread::sleep_for(1s);

  redis_.Kill();
  ASSERT_TRUE(AllIn(Mode::kFallback, 1s));
  // Each holds a third; the total never goes over the limit.
  auto r = Rates(2s);
  EXPECT_LT(Sum(r), kLimit * 1.05) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_GT(Sum(r), kLimit * 0.6);
  for (auto& instance : instances_) {
    // Once for the whole outage, however often the reconnect fails.
    EXPECT_EQ(LinesWith(instance->Log(), "does not answer"), 1u);
  }

  redis_.Start();
  ASSERT_TRUE(AllIn(Mode::kShared, 3s));
  r = Rates(1s);
  EXPECT_NEAR(Sum(r), kLimit, kLimit * 0.08) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_EQ(LinesWith(instances_[0]->Log(), "Redis answers again"), 1u);

  // An instance stops: it takes its claim away, so the others count two at their next read
  // (one that dies is the processes test's) and share the whole limit.
  downloads_[2].reset();
  instances_[2].reset();
  ASSERT_TRUE(
      Within(500ms, [&] { return instances_[0]->alive() == 2 && instances_[1]->alive() == 2; }));
  std::this_thread::sleep_for(300ms);
  r = Rates(1s);
  EXPECT_NEAR(r[0] + r[1], kLimit, kLimit * 0.08) << r[0] << " " << r[1];

  // It comes back and takes its part again.
  bytes_[2] = 0;
  StartInstance(2);
  Flows(2, 2);
  ASSERT_TRUE(Within(1s, [&] { return instances_[0]->alive() == 3; }));
  std::this_thread::sleep_for(1s);
  r = Rates(1s);
  EXPECT_NEAR(Sum(r), kLimit, kLimit * 0.08) << r[0] << " " << r[1] << " " << r[2];
  EXPECT_GT(r[2], kLimit * 0.2);
}

TEST_F(ClusterTest, FallsBackWithinASecondWhenRedisStopsAnswering) {
  StartInstances(2);
  ASSERT_TRUE(AllIn(Mode::kShared, 2s));
  // Fresh claims beside theirs: an idle instance's, one under a name made to move a terminal's
  // cursor, and a damaged one. Only the first counts.
  std::istringstream time(redis_.Cli("TIME"));
  std::uint64_t seconds = 0, micros = 0;
  time >> seconds >> micros;
  const std::string now = std::to_string(seconds * 1000 + micros / 1000);
  redis_.Cli("HSET 'quenlarbix:{rig}:claims' ghost '" + now + " q1 ff' \"$(printf '\\033[2J')\" '" +
             now + " q1 ff 0:999999:9900:1' x '" + now + " q1 ff 0:1:1'");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(instances_[0]->alive(), 3u);
  EXPECT_EQ(redis_.Cli("HLEN 'quenlarbix:{rig}:claims'"), "5\n");
  Flows(0, 2);
  Flows(1, 2);
  std::this_thread::sleep_for(1s);

  redis_.Pause();
  ASSERT_TRUE(AllIn(Mode::kFallback, 1s));
  EXPECT_EQ(LinesWith(instances_[0]->Log(), "no answer within 500 ms"), 1u);
  // The event loop never waits for Redis: the downloads go on, and once every instance has
  // lowered its part, at half the limit each.
  std::this_thread::sleep_for(1s);
  auto r = Rates(1s);
  EXPECT_NEAR(r[0], kLimit / 2, kLimit * 0.06) << r[0] << " " << r[1];
  EXPECT_NEAR(r[1], kLimit / 2, kLimit * 0.06) << r[0] << " " << r[1];

  redis_.Resume();
  ASSERT_TRUE(AllIn(Mode::kShared, 3s));
  EXPECT_EQ(LinesWith(instances_[1]->Log(), "does not answer"), 1u);
  // A server without the cluster answers the request with nothing.
  {
    boost::asio::io_context io;
    shaping::ProxySettings settings;
    settings.listen_address = "127.0.0.1";
    settings.listen_port = 0;
    shaping::ProxyEngine alone(io, settings);
    const ControlOutcome answer = ControlHandler(alone).Handle(
        protocol::Request{tarnovelle::driver::DriverReadCluster, 1024, {}});
    EXPECT_EQ(answer.status, protocol::Status::kOk);
    EXPECT_TRUE(answer.output.empty());
  }
}

TEST_F(ClusterTest, OneVisitorThroughTwoInstancesIsHeldToItsLimitInTotal) {
  // Every download comes from 127.0.0.1: one visitor, whom the balancer spreads over two.
  auto config = SiteConfig(web_.port(), 0);
  config.per_ip_limit = kLimit;
  StartInstances(2);
  for (std::size_t i = 0; i < 2; ++i) instances_[i]->Configure(config);
  ASSERT_TRUE(AllIn(Mode::kShared, 2s));
  auto shared = [&](std::size_t i) {
    return nlohmann::json::parse(instances_[i]->Report())["shared_visitors"].get<int>();
  };
  Flows(0, 2);
  Flows(1, 2);
  std::this_thread::sleep_for(800ms);
  auto r = Rates(1500ms);
  EXPECT_NEAR(Sum(r), kLimit, kLimit * 0.08) << r[0] << " " << r[1];
  EXPECT_NEAR(r[0], kLimit / 2, kLimit * 0.08) << r[0] << " " << r[1];
  EXPECT_EQ(shared(0), 1);
  EXPECT_EQ(shared(1), 1);

  // Redis goes: each keeps the part it last had, so the visitor stays within the limit.
  redis_.Kill();
  ASSERT_TRUE(AllIn(Mode::kFallback, 1s));
  r = Rates(1s);
  EXPECT_LT(Sum(r), kLimit * 1.05) << r[0] << " " << r[1];
  redis_.Start();
  ASSERT_TRUE(AllIn(Mode::kShared, 3s));

  // The visitor leaves one instance: the other gives it the whole limit again, as to any
  // visitor that only one instance serves.
  Flows(1, 0);
  std::this_thread::sleep_for(800ms);
  r = Rates(1s);
  EXPECT_NEAR(r[0], kLimit, kLimit * 0.08) << r[0];
  EXPECT_EQ(shared(0), 0);
}

TEST(ClusterSettingsTest, PasswordFileAndNoClusterWithoutRedis) {
  signal(SIGPIPE, SIG_IGN);
  // Without cluster_redis the engine is left as it is.
  {
    boost::asio::io_context io;
    shaping::ProxySettings settings;
    settings.listen_address = "127.0.0.1";
    settings.listen_port = 0;
    auto engine = std::make_unique<shaping::ProxyEngine>(io, settings);
    ShapingEngine* before = engine.get();
    EXPECT_EQ(JoinCluster(std::move(engine)).get(), before);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("cluster-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "password") << "s3cret\n";
  std::filesystem::permissions(
      dir / "password", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  shaping::ProxySettings settings;
  settings.cluster_redis = "127.0.0.1:1";
  settings.cluster_redis_password_file = (dir / "password").string();
  std::string problem;
  const auto options = ClusterOptionsFrom(settings, &problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_EQ(options->password, "s3cret");
  EXPECT_FALSE(options->instance_name.empty());  // the host name
  settings.cluster_redis_password_file = (dir / "missing").string();
  EXPECT_FALSE(ClusterOptionsFrom(settings, &problem));
  EXPECT_NE(problem.find("cannot open"), std::string::npos) << problem;
  std::filesystem::remove_all(dir);

  // A Redis that wants the password: the right one joins, a wrong one is told why.
  RedisServer redis("s3cret");
  Instance good("good", redis.port(), "s3cret");
  Instance bad("bad", redis.port(), "wrong");
  EXPECT_TRUE(Within(2s, [&] { return good.mode() == ClusterMember::Mode::kShared; }));
  EXPECT_TRUE(Within(2s, [&] { return LinesWith(bad.Log(), "cannot reach Redis") == 1; }));
  EXPECT_EQ(bad.mode(), ClusterMember::Mode::kAlone);
}

}  // namespace
}  // namespace quenlarbix::cluster::testing
