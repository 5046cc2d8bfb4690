// The monitor's rows: captions from the rule table, rate texts from the statistics.
#include "driver/monitor_rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/text_field.h"

namespace tarnovelle::driver {
namespace {

// With no terminator, the caption must stop at the width of 40; one byte more would show the X
// from the host list. Refill alone gives a row the text 0.0, since no Tick has run here.
TEST(MonitorRows, CaptionsAreTheNamesUpToTheFieldWidthInUtf8) {
  settings::RuleTable table{};
  table.site_count = 2;
  std::memset(table.sites[0].name, 'n', sizeof table.sites[0].name);  // no terminator
  table.sites[0].hosts[0] = 'X';  // the byte right after the name field
  WriteTextField(table.sites[1].name,
                 "\xD5\xBE\xB5\xE3"
                 "a");  // "站点a" in CP936
  MonitorRows rows;
  rows.Refill(table);
  ASSERT_EQ(rows.rows().size(), 2u);
  EXPECT_EQ(rows.rows()[0].caption, std::string(40, 'n'));
  EXPECT_EQ(rows.rows()[1].caption, "站点a");
  EXPECT_EQ(rows.rows()[1].rate_text, "0.0");
}

// Refill and Tick each get the damaged count, so both must clamp it. Row 99 is the last one, and
// 2048 / 1024 gives its 2.0.
TEST(MonitorRows, DamagedCountNeverReachesPastTheArrays) {
  settings::RuleTable table{};
  table.site_count = 0xFFFFFFFF;
  MonitorRows rows;
  rows.Refill(table);
  EXPECT_EQ(rows.rows().size(), settings::kMaxSites);
  driver::TrafficStats stats{};
  stats.site_out_rates[99] = 2048;
  rows.Tick(table, stats);
  EXPECT_EQ(rows.rows()[99].rate_text, "2.0");
}

// The list keeps three rows after the table shrinks to one site. Both rates are 1024, so row 1
// staying at 0.0 shows that Tick stops at the table's current count.
TEST(MonitorRows, TickOnlyTouchesRowsThatTheTableStillHas) {
  settings::RuleTable table{};
  table.site_count = 3;
  MonitorRows rows;
  rows.Refill(table);
  table.site_count = 1;
  driver::TrafficStats stats{};
  stats.site_out_rates[0] = stats.site_out_rates[1] = 1024;
  rows.Tick(table, stats);
  EXPECT_EQ(rows.rows()[0].rate_text, "1.0");
  EXPECT_EQ(rows.rows()[1].rate_text, "0.0");
}

// Outgoing comes first: 204800 / 1024 is 200.0, and 10240 / 1024 is 10.0.
TEST(MonitorRows, StatusLineHasBothTotalsInKilobytes) {
  driver::TrafficStats stats{};
  EXPECT_EQ(MonitorRows::StatusLine(stats), "出/进 (KB/s):  0.0 | 0.0");
  stats.total_out_rate = 204800;
  stats.total_in_rate = 10240;
  EXPECT_EQ(MonitorRows::StatusLine(stats), "出/进 (KB/s):  200.0 | 10.0");
}

}  // namespace
}  // namespace tarnovelle::driver
