#include "quenlarbix/cluster/visitor_shares.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::cluster {
namespace {

TEST(VisitorSharesTest, AnAddressThatKInstancesServeGetsAKthAtEach) {
  struct Case {
    std::uint32_t limit;
    std::uint32_t instances;
    std::uint32_t part;
  };
  const Case cases[] = {
      {1000, 1, 1000},                  // served here alone: the whole limit
      {1000, 0, 1000},                  // not listed at all
      {1000, 2, 500},  {1000, 3, 333},  // rounded down: the parts never add up to more
      {2, 3, 1},                        // never 0, or the address could send nothing at all
      {0, 3, 0},                        // no limit stays no limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisitorPart(c.limit, c.instances), c.part) << c.limit << " / " << c.instances;
  }

  struct SplitCase {
    const char* what;
    std::vector<VisitorHash> own;
    std::vector<std::vector<VisitorHash>> others;
    VisitorSplit expected;
  };
  const std::vector<SplitCase> splits = {
      {"nobody else", {1, 2, 3}, {}, {}},
      {"others serve other addresses", {1, 2, 3}, {{4, 5}, {0, 9}}, {}},
      {"one address at two, another at three", {1, 2, 3}, {{2, 3}, {3, 9}}, {{2, 2}, {3, 3}}},
      {"an address the others share but this instance does not serve", {5}, {{1, 2}, {1, 2}}, {}},
      {"this instance idle", {}, {{1, 2}}, {}},
      {"extremes of the hash", {0, ~0ull}, {{0, ~0ull}}, {{0, 2}, {~0ull, 2}}},
  };
  for (const SplitCase& c : splits) {
    EXPECT_EQ(SplitVisitors(c.own, c.others), c.expected) << c.what;
  }
}

TEST(VisitorSharesTest, ListsRoundTripAndDamageIsRefused) {
  const std::vector<VisitorHash> list = {0, 7, 0x0102030405060708ull, ~0ull};
  const std::string bytes = EncodeVisitors(list);
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(DecodeVisitors(bytes), list);
  EXPECT_EQ(DecodeVisitors(""), std::vector<VisitorHash>{});

  const std::string one = EncodeVisitors(std::vector<VisitorHash>{5});
  const std::string two = EncodeVisitors(std::vector<VisitorHash>{9});
  const std::string at_bound(kMaxVisitors * 8, '\0');
  std::string sorted_at_bound = EncodeVisitors([] {
    std::vector<VisitorHash> v(kMaxVisitors);
    std::iota(v.begin(), v.end(), 1);
    return v;
  }());
  EXPECT_TRUE(DecodeVisitors(sorted_at_bound));
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case damaged[] = {
      {"cut short", bytes.substr(0, 31)},
      {"out of order", two + one},
      {"twice the same", one + one},
      {"over the bound", sorted_at_bound + EncodeVisitors(std::vector<VisitorHash>{~0ull})},
  };
  for (const Case& c : damaged) EXPECT_FALSE(DecodeVisitors(c.bytes)) << c.what;
}

TEST(VisitorSharesTest, TheListMergesCoresAndKeepsTheBusiestBeyondTheBound) {
  EXPECT_EQ(VisitorList({{9, 1}, {3, 5}, {9, 2}}), (std::vector<VisitorHash>{3, 9}));

  // Twice the bound: odd hashes busy, even ones nearly idle; one address on two cores whose
  // bytes only together make it one of the busiest.
  std::vector<ActiveVisitor> active;
  for (VisitorHash h = 0; h < 2 * kMaxVisitors; ++h) active.push_back({h, h % 2 == 1 ? 100u : 1u});
  active.push_back({0, 150});
  const std::vector<VisitorHash> list = VisitorList(active);
  ASSERT_EQ(list.size(), kMaxVisitors);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(list.front(), 0u);
  EXPECT_EQ(list.back(), 2 * kMaxVisitors - 1);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](VisitorHash h) { return h % 2 == 0; }), 1);
}

TEST(VisitorSharesTest, ACoreListsTheAddressesThatSentAndTakesItsPartsForThem) {
  boost::asio::io_context io;
  shaping::EventLoop loop;
  shaping::Nanos now{1'000'000'000};
  const shaping::ProxySettings settings;
  auto core =
      std::make_shared<shaping::ShapingCore>(loop, io, settings, nullptr, [&] { return now; });
  tarnovelle::driver::DriverConfig config{};
  config.per_ip_limit = 1000;
  core->SetConfig(config);
  const shaping::ClientKey a = shaping::ClientKeyFromV4(1);
  const shaping::ClientKey b = shaping::ClientKeyFromV4(2);
  auto lease_a = core->clients().Acquire(a);
  auto lease_b = core->clients().Acquire(b);

  CoreVisitors visitors;
  std::vector<ActiveVisitor> active;
  visitors.Collect(*core, active);
  EXPECT_TRUE(active.empty());  // connected, nothing sent: no part of anyone's limit
  lease_a.bucket()->Take(300);
  visitors.Collect(*core, active);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].hash, HashVisitor(a));
  EXPECT_EQ(active[0].bytes, 300u);
  active.clear();
  visitors.Collect(*core, active);
  EXPECT_TRUE(active.empty());

  AttachVisitorParts(*core,
                     std::make_shared<const VisitorSplit>(VisitorSplit{{HashVisitor(a), 3}}));
  EXPECT_EQ(lease_a.bucket()->rate(), 333u);
  EXPECT_EQ(lease_b.bucket()->rate(), 1000u);
  // A new block's limit is split the same way.
  config.per_ip_limit = 2000;
  core->SetConfig(config);
  EXPECT_EQ(lease_a.bucket()->rate(), 666u);
  // The address goes and comes back in a fresh bucket: its part at once, and its bytes counted
  // from the fresh bucket's 0, not from what the old one had passed.
  lease_a = {};
  now += std::chrono::duration_cast<shaping::Nanos>(settings.client_limiter_expiry) * 2;
  core->clients().Expire();
  lease_a = core->clients().Acquire(a);
  EXPECT_EQ(lease_a.bucket()->rate(), 666u);
  lease_a.bucket()->Take(5);
  ASSERT_EQ(lease_a.bucket()->passed(), 5u);  // fresh indeed
  visitors.Collect(*core, active);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].bytes, 5u);

  AttachVisitorParts(*core, nullptr);
  EXPECT_EQ(lease_a.bucket()->rate(), 2000u);
}

TEST(VisitorSharesTest, HashesAreTheSameOnEveryMachine) {
  // Instances compare them: a change here leaves the instances of two versions unaware of the
  // visitors they share.
  EXPECT_EQ(HashVisitor(shaping::ClientKeyFromV4(0x7f000001)), 0xeed353f02b151449ull);
}

}  // namespace
}  // namespace quenlarbix::cluster
