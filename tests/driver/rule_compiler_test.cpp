// How the rule table and the options become the configuration block, and what ApplyRules sends.

#include "driver/rule_compiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/text_field.h"
#include "driver/driver_contract.h"
#include "fakes/call_log.h"
#include "fakes/fake_device.h"
#include "fakes/fake_service_control.h"
#include "settings/rule_store.h"

namespace tarnovelle::driver {
namespace {

using fakes::CallLog;
using fakes::FakeDevice;
using fakes::FakeServiceControl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Both fakes and the refill callback write to the one log, which is how a test can check the order
// of driver calls and list refill. Member order matters: the channel, trigger and compiler are
// built from the members above them, so those must be declared first.
struct Rig {
  CallLog log;
  FakeServiceControl services{log};
  FakeDevice device{log};
  DriverChannel channel{services, device};
  settings::RuleTable rules{};
  settings::OptionRecord options{};
  TrafficStats stats{};
  DynamicTrigger trigger{rules, stats, channel};
  RuleCompiler compiler{rules, options, channel, trigger};

  // The callback captures this, so a rig must stay at the address where it was built.
  Rig() { compiler.SetMonitorRefill([this] { log.Add("RefillMonitorList"); }); }
  // Clearing the log drops the entries from opening the device, so a test that compares the whole
  // log sees just what ApplyRules caused. A test that skips Connect runs with the device unopened.
  void Connect() {
    ASSERT_EQ(channel.OpenDevice(kServiceName), kDone);
    log.Clear();
  }
  const std::uint8_t* Block() const {
    return reinterpret_cast<const std::uint8_t*>(&compiler.config());
  }
  // Reads by byte offset, not by member name, so a moved or padded field in the block shows up as
  // a wrong value. The memcpy avoids reading the bytes through a pointer of another type; the
  // result is in the host's byte order.
  std::uint32_t U32At(std::size_t offset) const {
    std::uint32_t value;
    std::memcpy(&value, Block() + offset, sizeof value);
    return value;
  }
  std::uint16_t U16At(std::size_t offset) const {
    std::uint16_t value;
    std::memcpy(&value, Block() + offset, sizeof value);
    return value;
  }
  // A host row's text as the service reads it: up to its NUL, never past 40 bytes.
  std::string Host(std::size_t row) const {
    return std::string(ReadTextField(compiler.config().host_entries[row].host));
  }
  // Stops at host_count, so rows left over from an earlier compile are not listed. Tests that want
  // such a row call Host with its index.
  std::vector<std::string> Hosts() const {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < compiler.config().host_count; ++i) hosts.push_back(Host(i));
    return hosts;
  }
};

// A rig on the heap: the records are large.
std::unique_ptr<Rig> MakeRig() { return std::make_unique<Rig>(); }

void SetSite(settings::SiteRule& site, const std::string& hosts, std::uint32_t limit) {
  WriteTextField(site.hosts, hosts);
  site.limit = limit;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

struct HostListCase {
  const char* name;
  std::string hosts;
  std::vector<std::string> rows;
};
// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes,
// some of which are not readable text.
void PrintTo(const HostListCase& c, std::ostream* os) { *os << c.name; }

class HostListSplit : public ::testing::TestWithParam<HostListCase> {};

// The list stands in site 3 behind three empty sites, so every row must name site 3.
TEST_P(HostListSplit, Rows) {
  const HostListCase& c = GetParam();
  auto rig = MakeRig();
  rig->rules.site_count = 4;
  SetSite(rig->rules.sites[3], c.hosts, 0);
  rig->compiler.CompileSites();
  EXPECT_THAT(rig->Hosts(), ElementsAreArray(c.rows));
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    EXPECT_EQ(rig->compiler.config().host_entries[i].site_index, 3u) << "row " << i;
  }
}

// The host field holds 40 bytes. A name of 39 leaves room for its NUL and the next name follows; a
// name of 40 fills the field, and the rest of the list is dropped, even after a semicolon. The
// 45-byte name keeps 10 letters and 30 of its 35 x's. The bytes @, [, ` and { sit just outside A-Z
// and a-z, so they catch a lowering range that is off by one.
INSTANTIATE_TEST_SUITE_P(
    Table, HostListSplit,
    ::testing::Values(
        HostListCase{"SemicolonAndBlankBetweenNames", "ALPHA; Beta;", {"alpha", "beta"}},
        HostListCase{"EmptyNamesSkipped", ";;name;;", {"name"}},
        HostListCase{"EmptyList", "", {}},
        HostListCase{"LoneSemicolon", ";", {}},
        HostListCase{"OnlyBlanks", "    ", {}},
        HostListCase{"BlankInsideANameIsDropped", " we b.example ; c", {"web.example", "c"}},
        HostListCase{"LastNameNeedsNoSemicolon", "a.example;b.example", {"a.example", "b.example"}},
        HostListCase{"Name39ThenAnother", Repeat('a', 39) + ";second", {Repeat('a', 39), "second"}},
        HostListCase{"Name40EndsTheList", Repeat('a', 40) + ";second", {Repeat('a', 40)}},
        HostListCase{"Name45KeepsItsFirst40", "ABCDEFGHIJ" + Repeat('x', 35),
                     {"abcdefghij" + Repeat('x', 30)}},
        HostListCase{"HighBytesKeptOnlyAToZLowered", "\x80\xFEHost\xC4\xE3;@AZ[`az{",
                     {"\x80\xFEhost\xC4\xE3", "@az[`az{"}},
        HostListCase{"ControlBytesEnterTheName", "tab\there;cr\r\nlf", {"tab\there", "cr\r\nlf"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Seven names of 31 bytes with their semicolons take 7 x 32 = 224 bytes, and the last name of 32
// fills the list to 256. No byte is left for a terminator, so the width alone must end the
// reading. Running on into the limit would add a's to the last row.
TEST(HostListSplit, FullWidthListIsReadToItsEndAndNotIntoTheLimit) {
  auto rig = MakeRig();
  rig->rules.site_count = 1;
  std::string hosts;
  std::vector<std::string> rows;
  for (char c = 'a'; c < 'h'; ++c) {
    rows.push_back(Repeat(c, 31));
    hosts += rows.back() + ";";
  }
  rows.push_back(Repeat('h', 32));
  hosts += rows.back();
  ASSERT_EQ(hosts.size(), settings::kHostListWidth);
  SetSite(rig->rules.sites[0], hosts, 0x41414141);  // "AAAA" right behind the list
  rig->compiler.CompileSites();
  EXPECT_THAT(rig->Hosts(), ElementsAreArray(rows));
}

// Names('a', 60) gives a00;a01;...;a59, which is 60 x 3 + 59 = 239 bytes and fits the host list.
// Two digits are written, so count must not pass 100.
std::string Names(char site, int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (!list.empty()) list += ";";
    // The first digit is made a string because adding two chars would give an integer sum instead
    // of text.
    list += site + std::string(1, char('0' + i / 10)) + char('0' + i % 10);
  }
  return list;
}

// Site 0 takes rows 0 to 59 and site 1 takes rows 60 to 99, so it gets in only b00 to b39. Site 2
// gets no row, yet its limit and the site count still go into the block: the limits do not depend
// on room for host rows.
TEST(CompileSites, HundredRowsInAllThenLaterNamesAndSitesAreDropped) {
  auto rig = MakeRig();
  rig->rules.site_count = 3;
  SetSite(rig->rules.sites[0], Names('a', 60), 1000);
  SetSite(rig->rules.sites[1], Names('b', 60), 2000);
  SetSite(rig->rules.sites[2], Names('c', 60), 3000);
  rig->compiler.CompileSites();

  const DriverConfig& config = rig->compiler.config();
  ASSERT_EQ(config.host_count, 100u);
  EXPECT_EQ(rig->Host(0), "a00");
  EXPECT_EQ(rig->Host(59), "a59");
  EXPECT_EQ(config.host_entries[59].site_index, 0u);
  EXPECT_EQ(rig->Host(60), "b00");
  EXPECT_EQ(rig->Host(99), "b39");
  EXPECT_EQ(config.host_entries[99].site_index, 1u);
  EXPECT_EQ(config.site_count, 3u);
  EXPECT_THAT(std::vector<std::uint32_t>(config.site_limits, config.site_limits + 3),
              ElementsAre(1000u, 2000u, 3000u));

  // The table is already full, so a direct call must add nothing. config is a reference to the
  // compiler's own block and therefore shows the state after this call.
  rig->compiler.SplitHostList(rig->rules.sites[2].hosts, 2);
  EXPECT_EQ(config.host_count, 100u);
}

TEST(ApplyRules, DefaultRuleTableAtTheNamedOffsets) {
  auto rig = MakeRig();
  rig->Connect();
  settings::SetDefaultRules(rig->rules);
  // The port is stored as two bytes, high byte first, so setting the second one to 80 gives 00 50
  // at the start of the block.
  rig->options.server_port[1] = 80;
  rig->compiler.ApplyRules();

  const std::uint8_t* block = rig->Block();
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x50);
  EXPECT_EQ(rig->U16At(2), 0u);
  EXPECT_EQ(rig->U32At(4), 204800u);
  EXPECT_EQ(rig->U32At(8), 358400u);
  // The 100 host rows of 42 bytes start at 12 and end at 4212, where the row count stands. The 100
  // limits of 4 bytes run from 4216 to 4616, where the site count stands. The last field checked,
  // at 6308, ends at 6312, the size that the log below shows being sent.
  EXPECT_EQ(rig->U32At(4212), 3u);
  EXPECT_EQ(rig->U32At(4216), 153600u);
  EXPECT_EQ(rig->U32At(4616), 1u);
  EXPECT_EQ(rig->U32At(6300), 0u);
  EXPECT_EQ(rig->U32At(6304), 0u);
  EXPECT_EQ(rig->U32At(6308), 0u);

  // The default site's list, split by hand: its three names in their order, all of site 0.
  const std::string list(ReadTextField(rig->rules.sites[0].hosts));
  std::vector<std::string> names;
  // Allowing start to equal the size would let a closing semicolon yield an empty last name, which
  // the count of 3 would then reject. The min turns a failed find into the end of the list, so the
  // last name needs no semicolon.
  for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
    end = std::min(list.find(';', start), list.size());
    names.push_back(list.substr(start, end - start));
  }
  ASSERT_EQ(names.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each row is 40 bytes of host and a two-byte site index, so the rows begin at 12, 54 and 96
    // and the index is at row + 40.
    const std::size_t row = 12 + 42 * i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + row)), names[i]);
    EXPECT_EQ(rig->U16At(row + 40), 0u);
  }

  // The configuration goes first, then the shaping flag from the trigger's reset, and the monitor
  // list is refilled last.
  EXPECT_THAT(rig->log.entries(), ElementsAre("DeviceControl(d1,0x4322A0C8,in=6312,out=0)",
                                              "DeviceControl(d1,0x432220D0,in=4,out=0)",
                                              "RefillMonitorList"));
  const std::vector<std::uint8_t>& sent = rig->device.requests()[0].input;
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), block));
  EXPECT_EQ(rig->device.requests()[1].InputAs<ShapingFlag>(), 1u);
}

// 8080 is 0x1F90, so the bytes must be 1F then 90. Comparing single bytes keeps the check
// independent of the host's byte order.
TEST(ApplyRules, PortGoesAcrossInNetworkOrder) {
  auto rig = MakeRig();
  rig->Connect();
  settings::SetServerPortHostOrder(rig->options, 8080);
  rig->compiler.ApplyRules();
  EXPECT_EQ(rig->Block()[0], 0x1F);
  EXPECT_EQ(rig->Block()[1], 0x90);
  const auto sent = rig->device.RequestsWith(DriverSetConfig);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(std::vector<std::uint8_t>(sent[0].input.begin(), sent[0].input.begin() + 4),
              ElementsAre(0x1F, 0x90, 0, 0));
}

// The XY behind the NUL keeps its capitals, so lowering ends at the terminator. Row 2 lies beyond
// the count of 2: it is still copied, with its limit of 7, but not lowered. The last check reads
// the rule table, whose own text must keep its case.
TEST(ApplyRules, ContentTypesLoweredOnlyInTheBlockAndOnlyBelowTheCount) {
  auto rig = MakeRig();
  settings::RuleTable& rules = rig->rules;
  rules.content_type_count = 2;
  std::memcpy(rules.content_types[0].content_type, "Text/HTML\0XY", 12);
  rules.content_types[0].limit = 51200;
  // A full-width type has no terminator; the limit behind it ("ABCD") is no text to lower.
  std::memset(rules.content_types[1].content_type, 'T', settings::kContentTypeWidth);
  rules.content_types[1].limit = 0x44434241;
  WriteTextField(rules.content_types[2].content_type, "Image/PNG");
  rules.content_types[2].limit = 7;
  rules.file_length_threshold = 1500;
  rules.large_file_limit = 10240;
  rig->compiler.ApplyRules();

  const DriverConfig& config = rig->compiler.config();
  EXPECT_EQ(config.content_type_count, 2u);
  EXPECT_EQ(std::memcmp(config.content_types[0].content_type, "text/html\0XY", 12), 0);
  EXPECT_EQ(config.content_types[0].limit, 51200u);
  EXPECT_EQ(std::string(ReadTextField(config.content_types[1].content_type)), Repeat('t', 80));
  EXPECT_EQ(config.content_types[1].limit, 0x44434241u);
  EXPECT_EQ(std::string(ReadTextField(config.content_types[2].content_type)), "Image/PNG");
  EXPECT_EQ(config.content_types[2].limit, 7u);
  EXPECT_EQ(config.file_length_threshold, 1500u);
  EXPECT_EQ(config.large_file_limit, 10240u);
  EXPECT_EQ(std::string(ReadTextField(rules.content_types[0].content_type)), "Text/HTML");
}

// The compiler reuses one block and does not clear it. The second pass writes three sites, so
// limits 3 and 4 keep 4000 and 5000 from the first. In row 0, ab and its NUL cover the first three
// letters of longhostname0, leaving ghostname0 behind them.
TEST(ApplyRules, StaleRowsLimitsAndReservedAreLeftAsTheyWere) {
  auto rig = MakeRig();
  settings::RuleTable& rules = rig->rules;
  rules.site_count = 5;
  for (std::size_t i = 0; i < 5; ++i) {
    SetSite(rules.sites[i], "longhostname" + std::to_string(i), 1000 * (i + 1));
  }
  rig->compiler.config().reserved = 0xBEEF;
  rig->compiler.ApplyRules();

  rules.site_count = 3;
  SetSite(rules.sites[0], "ab", 1);
  rig->compiler.ApplyRules();

  const DriverConfig& config = rig->compiler.config();
  EXPECT_EQ(config.site_count, 3u);
  EXPECT_EQ(config.host_count, 3u);
  EXPECT_EQ(config.site_limits[0], 1u);
  EXPECT_EQ(config.site_limits[3], 4000u);
  EXPECT_EQ(config.site_limits[4], 5000u);
  // Only the terminator is new: the rest of the old name stays behind it.
  EXPECT_EQ(std::memcmp(config.host_entries[0].host, "ab\0ghostname0", 14), 0);
  EXPECT_EQ(rig->Host(3), "longhostname3");
  EXPECT_EQ(config.host_entries[4].site_index, 4u);
  EXPECT_EQ(config.reserved, 0xBEEF);
}

// Each site gives two names, so sites 0 to 49 fill the 100 rows and the last is x49. Limits are
// still copied up to site 99. The types have no terminator, so the limit behind each must stay
// 0x41414141; lowering past byte 79 would turn it into 0x61616161.
TEST(ApplyRules, DamagedCountsAreClampedToTheArrays) {
  auto rig = MakeRig();
  settings::RuleTable& rules = rig->rules;
  rules.site_count = 1000;
  rules.content_type_count = 500;
  for (std::size_t i = 0; i < settings::kMaxSites; ++i) {
    SetSite(rules.sites[i], "H" + std::to_string(i) + ";X" + std::to_string(i), 0xFFFFFFFF);
  }
  for (std::size_t i = 0; i < settings::kMaxContentTypes; ++i) {
    std::memset(rules.content_types[i].content_type, 'Q', settings::kContentTypeWidth);
    rules.content_types[i].limit = 0x41414141;
  }
  rig->Connect();
  rig->compiler.ApplyRules();

  const DriverConfig& config = rig->compiler.config();
  EXPECT_EQ(config.site_count, 100u);
  EXPECT_EQ(config.content_type_count, 20u);
  EXPECT_EQ(config.host_count, 100u);
  EXPECT_EQ(rig->Host(99), "x49");
  EXPECT_EQ(config.site_limits[99], 0xFFFFFFFFu);
  for (std::size_t i = 0; i < kMaxContentTypes; ++i) {
    EXPECT_EQ(config.content_types[i].content_type[79], 'q') << "row " << i;
    EXPECT_EQ(config.content_types[i].limit, 0x41414141u) << "row " << i;
  }
  EXPECT_EQ(rig->device.RequestsWith(DriverSetConfig).size(), 1u);
}

// Connect is not called, so no request reaches the device. The trigger's flag starts at 1 so that
// its change to 0 proves the reset ran, and the refill mark shows that ApplyRules went on to its
// end.
TEST(ApplyRules, UnreachableDriverStillUpdatesBlockTriggerAndList) {
  auto rig = MakeRig();
  rig->rules.site_count = 1;
  SetSite(rig->rules.sites[0], "a.example", 5);
  rig->rules.dynamic_enabled = 1;
  rig->trigger.shaping_flag = 1;
  rig->compiler.ApplyRules();
  EXPECT_EQ(rig->compiler.config().host_count, 1u);
  EXPECT_EQ(rig->trigger.shaping_flag, 0u);
  EXPECT_THAT(rig->log.entries(), ElementsAre("RefillMonitorList"));
  EXPECT_THAT(rig->device.requests(), IsEmpty());
}

// With the dynamic trigger off, shaping is on at once and 1 is sent; with it on, the reset sends 0
// and leaves the decision to later ticks. Each pass sends its configuration before its flag, also
// when only the switch has changed.
TEST(ApplyRules, ShapingFlagSentFollowsTheTriggerSwitch) {
  auto rig = MakeRig();
  rig->Connect();
  rig->compiler.ApplyRules();
  rig->rules.dynamic_enabled = 1;
  rig->compiler.ApplyRules();
  rig->rules.dynamic_enabled = 0;
  rig->compiler.ApplyRules();
  std::vector<ShapingFlag> flags;
  for (const auto& r : rig->device.RequestsWith(DriverSetShapingFlag)) {
    flags.push_back(r.InputAs<ShapingFlag>());
  }
  EXPECT_THAT(flags, ElementsAre(1u, 0u, 1u));
  EXPECT_THAT(rig->device.codes(),
              ElementsAre(DriverSetConfig, DriverSetShapingFlag, DriverSetConfig,
                          DriverSetShapingFlag, DriverSetConfig, DriverSetShapingFlag));
}

}  // namespace
}  // namespace tarnovelle::driver
