// Which site and content-type row a response belongs to, and how names are normalised.
#include "quenlarbix/shaping/shaping_policy.h"

#include <gtest/gtest.h>

#include "quenlarbix/shaping/names.h"
#include "shaping_sim.h"

namespace quenlarbix::shaping::testing {
namespace {

TEST(Names, HostsAndMediaTypesAreNormalised) {
  const struct {
    const char* in;
    const char* host;
  } hosts[] = {
      {"WWW.Example.COM", "www.example.com"}, {"example.com:8080", "example.com"},
      {"Example.com.", "example.com"},        {"example.com.:80", "example.com"},
      {"[::1]:8000", "[::1]"},                {"[FE80::1]", "[fe80::1]"},
      {" a.test\t", "a.test"},                {"a.test:", "a.test"},
      {"a:b:c", "a:b:c"},                     {"a.test:8o", "a.test:8o"},
      {"", ""},                               {"\xC4\xE3.test", "\xC4\xE3.test"},
  };
  for (const auto& c : hosts) EXPECT_EQ(NormalizeHost(c.in), c.host) << c.in;

  EXPECT_EQ(NormalizeMediaType("Text/HTML; charset=UTF-8"), "text/html");
  EXPECT_EQ(NormalizeMediaType(" video/MP4 "), "video/mp4");
  EXPECT_EQ(NormalizeMediaType("application/json;"), "application/json");
  EXPECT_EQ(NormalizeMediaType(""), "");
}

class PolicyTest : public ::testing::Test {
 protected:
  Nanos now_{0};
  ShapingPolicy policy_{[this] { return now_; }};
};

TEST_F(PolicyTest, FirstMatchingRowNamesTheSite) {
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1000);
  AddSite(config, "b.test", 2000);
  AddSite(config, "a.test", 3000);  // a later row for the same name never wins
  // A 40-character name fills its row with no terminator.
  const std::string forty(40, 'x');
  AddSite(config, "", 4000);
  std::memcpy(config.host_entries[3].host, forty.data(), 40);
  policy_.SetConfig(config, nullptr);

  EXPECT_EQ(policy_.SiteOf("a.test"), 0);
  EXPECT_EQ(policy_.SiteOf("b.test"), 1);
  EXPECT_EQ(policy_.SiteOf(forty), 3);
  EXPECT_EQ(policy_.SiteOf(forty + "x"), -1) << "no prefix matches";
  EXPECT_EQ(policy_.SiteOf("c.test"), -1);
  EXPECT_EQ(policy_.SiteOf(""), -1);
}

TEST_F(PolicyTest, RowsPastTheCountsOrNamingNoSiteAreIgnored) {
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1000);
  AddSite(config, "b.test", 1000);
  AddContentType(config, "text/html", 10);
  AddContentType(config, "video/mp4", 20);
  config.host_count = 1;
  config.content_type_count = 1;
  config.host_entries[0].site_index = 7;  // past site_count
  policy_.SetConfig(config, nullptr);
  EXPECT_EQ(policy_.SiteOf("a.test"), -1);
  EXPECT_EQ(policy_.SiteOf("b.test"), -1);
  EXPECT_EQ(policy_.ContentTypeOf("text/html"), 0);
  EXPECT_EQ(policy_.ContentTypeOf("video/mp4"), -1);

  // Counts from a damaged block read nothing past the arrays.
  config.host_count = 5000;
  config.site_count = 5000;
  config.content_type_count = 5000;
  config.host_entries[0].site_index = 0xffff;
  policy_.SetConfig(config, nullptr);
  EXPECT_EQ(policy_.SiteOf("b.test"), 1);
  EXPECT_EQ(policy_.ContentTypeOf("video/mp4"), 1);
}

TEST_F(PolicyTest, AttributionFollowsANewConfiguration) {
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1000);
  policy_.SetConfig(config, nullptr);
  ResponseTag tag;
  tag.host = "a.test";
  EXPECT_EQ(policy_.Resolve(tag, true, 0, 10, nullptr).site, 0);
  std::memcpy(config.host_entries[0].host, "z.test", 6);
  policy_.SetConfig(config, nullptr);
  EXPECT_EQ(policy_.Resolve(tag, true, 0, 10, nullptr).site, -1);
}

TEST_F(PolicyTest, ShapingOffLimitsNothingButStillAttributes) {
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1000);
  config.per_ip_limit = 10;
  policy_.SetConfig(config, nullptr);
  ResponseTag tag;
  tag.host = "a.test";
  policy_.SetFlag(0);
  const auto off = policy_.Resolve(tag, false, 0, 100, nullptr);
  EXPECT_TRUE(off.path.empty());
  EXPECT_EQ(off.site, 0);
  policy_.SetFlag(1);
  EXPECT_EQ(policy_.Resolve(tag, false, 0, 100, nullptr).path.size(), 1u);
}

TEST(ClientTable, MappedAndPlainIpv4AreOneClientAndTheTableStaysBounded) {
  Nanos now{0};
  ClientTable table([&] { return now; }, 2, 10s);
  table.SetRate(1000);
  auto a = table.Acquire(ClientKeyFromV4(0x0a000001));
  ClientKey mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 10;
  mapped[15] = 1;
  auto a_again = table.Acquire(mapped);
  EXPECT_EQ(a.bucket(), a_again.bucket());
  EXPECT_EQ(ClientKeyText(mapped), "10.0.0.1");
  EXPECT_EQ(table.size(), 1u);

  {
    auto b = table.Acquire(ClientKeyFromV4(0x0a000002));
    EXPECT_EQ(table.size(), 2u);
  }
  // Full, but b is idle: it gives way to c.
  auto c = table.Acquire(ClientKeyFromV4(0x0a000003));
  EXPECT_EQ(table.size(), 2u);
  // Full of addresses with connections: d shares the overflow bucket, still limited.
  auto d = table.Acquire(ClientKeyFromV4(0x0a000004));
  EXPECT_EQ(table.size(), 2u);
  ASSERT_NE(d.bucket(), nullptr);
  EXPECT_EQ(d.bucket()->rate(), 1000u);

  // Idle addresses expire.
  c = ClientTable::Lease();
  now += 11s;
  table.Expire();
  EXPECT_EQ(table.size(), 1u);
}

// One address on two workers' tables, there from before its cap came: together they hold the cap,
// and the one left gets all of it once the other table forgets the address.
TEST(ClientTable, TablesThatShareAnAddressShareItsCap) {
  Nanos now{0};
  const auto registry = std::make_shared<VisitorRegistry>();
  ClientTable first([&] { return now; }, 16, 10s);
  ClientTable second([&] { return now; }, 16, 10s);
  first.ShareWith(registry);
  second.ShareWith(registry);
  const ClientKey key = ClientKeyFromV4(0x0a000001);
  auto on_first = first.Acquire(key);
  auto on_second = second.Acquire(key);
  auto other = first.Acquire(ClientKeyFromV4(0x0a000002));
  first.SetRate(1000);
  second.SetRate(1000);
  EXPECT_EQ(on_first.bucket()->rate(), 500u);
  EXPECT_EQ(on_second.bucket()->rate(), 500u);
  EXPECT_EQ(other.bucket()->rate(), 1000u);

  on_second = ClientTable::Lease();
  now += 11s;
  second.Expire();
  first.FollowHolders();
  EXPECT_EQ(on_first.bucket()->rate(), 1000u);
  // A table that comes to hold the address again halves it for the new connection at once.
  auto again = second.Acquire(key);
  EXPECT_EQ(again.bucket()->rate(), 500u);
}

// A Range request is held to the whole file's limits: its 206 is as large as the file.
TEST_F(PolicyTest, PartOfALargeFileIsALargeFile) {
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1000);
  config.file_length_threshold = 1000;
  config.large_file_limit = 10;
  policy_.SetConfig(config, nullptr);
  policy_.SetFlag(1);
  ResponseTag whole;
  whole.host = "a.test";
  whole.content_length = 5000;
  ResponseTag part = whole;
  part.content_length = 10;
  part.file_length = 5000;
  ResponseTag small_part = part;
  small_part.file_length = 500;
  EXPECT_EQ(policy_.Resolve(whole, false, 0, 10, nullptr).path.size(), 2u);
  EXPECT_EQ(policy_.Resolve(part, false, 0, 10, nullptr).path.size(), 2u);
  EXPECT_EQ(policy_.Resolve(small_part, false, 0, 10, nullptr).path.size(), 1u);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
