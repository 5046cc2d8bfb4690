/*
 * Pins down the cluster code that works without a Redis or an event loop: splitting one limit
 * among instances, the text form of a claim, the Redis address and the settings keys for them.
 * Each test feeds fixed input to a function and compares what comes back, so the tests share no
 * state and may run in any order. The parsers get damaged input as well as good, and a refusal has
 * to show as an empty result or as a reported problem with the default kept.
 */
#include "quenlarbix/cluster/share_plan.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quenlarbix/cluster/redis_link.h"
#include "quenlarbix/shaping/proxy_settings.h"

namespace quenlarbix::cluster {
namespace {

// Flows are scaled by 100, so 1, 3 and 6 in a case mean 100, 300 and 600 flows.
Demand Saturated(std::uint32_t rate, std::uint32_t flows) { return {0, rate, flows * 100, true}; }
Demand Below(std::uint32_t rate) { return {0, rate, 100, false}; }
Demand Idle() { return {}; }

TEST(SplitLimitTest, PartsFollowDemandAndNeverExceedTheLimit) {
  struct Case {
    const char* what;
    std::vector<Demand> demands;
    std::vector<double> expected;  // fractions of the limit
    double tolerance;
  };
  // Of the limit of 1,000,000, Below(100'000) sends 0.1; a quarter more is 0.125, and a floor of
  // 0.01 makes it 0.135, leaving 0.865. With nobody saturated, the 0.855 left after 0.135 and 0.01
  // is halved, which gives 0.5625 and 0.4375. Among three instances the floor is 0.02 / 3, about
  // 0.0067.
  const std::vector<Case> cases = {
      {"saturated instances share by their flows, 1:3:6",
       {Saturated(100, 1), Saturated(300, 3), Saturated(600, 6)},
       {0.1, 0.3, 0.6},
       1e-9},
      {"an idle instance keeps a floor only",
       {Saturated(500, 1), Idle(), Saturated(500, 1)},
       {0.4967, 0.0067, 0.4967},
       1e-3},
      {"one below its part gets a quarter more than it sends; the rest go to the saturated",
       {Below(100'000), Saturated(500'000, 2)},
       {0.135, 0.865},
       1e-3},
      {"nobody saturated: what is left goes to all alike",
       {Below(100'000), Idle()},
       {0.5625, 0.4375},
       1e-3},
      {"more claimed below than there is: they give way in proportion",
       {Below(900'000), Below(900'000), Saturated(10, 1)},
       {0.4967, 0.4967, 0.0067},
       1e-3},
      {"a lone instance has it all", {Saturated(1, 1)}, {1.0}, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> parts = SplitLimit(c.demands, 1'000'000);
    ASSERT_EQ(parts.size(), c.expected.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
      EXPECT_NEAR(parts[i], c.expected[i], c.tolerance);
    // The expected fractions are rounded, but the real parts must add up to one: more would let
    // the instances together pass the limit, less would waste some of it.
    EXPECT_NEAR(std::accumulate(parts.begin(), parts.end(), 0.0), 1.0, 1e-9);
  }
}

TEST(ClaimTest, RoundTripsAndRefusesDamage) {
  const Claim claim{0x0123456789abcdefull, {{0, 1000, 250, true}, {121, 5, 0, false}}};
  const auto back = DecodeClaim(EncodeClaim(claim));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config_hash, claim.config_hash);
  ASSERT_EQ(back->demands.size(), 2u);
  EXPECT_EQ(back->demands[0].rate, 1000u);
  EXPECT_EQ(back->demands[0].flows, 250u);
  EXPECT_TRUE(back->demands[0].saturated);
  EXPECT_EQ(back->demands[1].pool, 121u);
  EXPECT_TRUE(DecodeClaim("q1 00000000000000ff"));
  // No more pools than a block has.
  std::string many = "q1 ff";
  // Pools 0 to 121 fill the claim; the entry added below reuses pool 0, so its number is in range
  // and is not what gets it refused.
  for (int i = 0; i < 122; ++i) many += " " + std::to_string(i) + ":1:1:1";
  EXPECT_TRUE(DecodeClaim(many));
  EXPECT_FALSE(DecodeClaim(many + " 0:1:1:1"));
  // The last field of a demand is 0 or 1, 99999999999 does not fit in 32 bits, and pool 122 is one
  // past the highest.
  for (const char* bad :
       {"", "q2 ff", "q1", "q1 zz", "q1 ff 1:2:3", "q1 ff 1:2:3:4:5", "q1 ff 1:2:3:2",
        "q1 ff 1:99999999999:3:1", "q1 ff a:b:c:d", "q1 ff 122:1:1:1"}) {
    EXPECT_FALSE(DecodeClaim(bad)) << bad;
  }
}

TEST(RedisAddressTest, TakesHostAndPortOnly) {
  EXPECT_EQ(ParseRedisAddress("127.0.0.1:6379")->port, 6379);
  EXPECT_EQ(ParseRedisAddress("redis.example:7000")->host, "redis.example");
  EXPECT_EQ(ParseRedisAddress("[::1]:6380")->host, "::1");
  // An IPv6 host needs its brackets, as its own colons would hide where the port begins; ports run
  // from 1 to 65535.
  for (const char* bad : {"", "redis", ":6379", "redis:", "redis:0", "redis:65536", "::1:6379",
                          "[]:1", "redis:12x"}) {
    EXPECT_FALSE(ParseRedisAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace quenlarbix::cluster

namespace quenlarbix::shaping {
namespace {

TEST(ClusterSettingsKeysTest, TakeWhatRedisKeysAndLogsCanHold) {
  std::vector<std::string> problems;
  ProxySettings s = ParseProxySettings(
      "cluster_redis = [::1]:6380\ncluster_name = shop-1\ninstance_name = web2.example\n"
      "cluster_redis_password_file = /etc/tarnovelle/redis.password\n",
      &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.cluster_redis, "[::1]:6380");
  EXPECT_EQ(s.cluster_name, "shop-1");
  EXPECT_EQ(s.instance_name, "web2.example");
  EXPECT_EQ(s.cluster_redis_password_file, "/etc/tarnovelle/redis.password");

  EXPECT_EQ(ParseProxySettings("", nullptr).cluster_redis, "");
  // No value is the default, as the shipped sample has them.
  problems.clear();
  EXPECT_EQ(ParseProxySettings("cluster_redis =\ncluster_redis_password_file =\ninstance_name =\n",
                               &problems),
            ProxySettings{});
  EXPECT_TRUE(problems.empty());
  // An empty cluster_name is refused, unlike an empty instance_name. Braces are refused too,
  // because the Redis keys put the name between braces of their own.
  for (const char* bad : {"cluster_redis = redis", "cluster_redis = redis:0",
                          "cluster_redis = :6379", "cluster_name = a{b}", "cluster_name =",
                          "instance_name = two words", "instance_name = \x1b[2J"}) {
    problems.clear();
    s = ParseProxySettings(bad, &problems);
    EXPECT_EQ(problems.size(), 1u) << bad;
    EXPECT_EQ(s.cluster_redis, "") << bad;
    EXPECT_EQ(s.cluster_name, "quenlarbix") << bad;
    EXPECT_EQ(s.instance_name, "") << bad;
  }
}

}  // namespace
}  // namespace quenlarbix::shaping
