/*
 * Turns rule-table names and driver statistics into display text: Refill builds the rows, and Tick
 * then rewrites only their rates, pairing row and site by index.
 */
#include "driver/monitor_rows.h"

#include <algorithm>

#include "common/code_page.h"
#include "common/rates.h"
#include "common/text_field.h"

namespace tarnovelle::driver {

void MonitorRows::Refill(const settings::RuleTable& rules) {
  const std::size_t sites = settings::SitesInUse(rules);
  rows_.clear();
  rows_.reserve(sites);
  for (std::size_t i = 0; i < sites; ++i) {
    rows_.push_back(MonitorRow{Cp936ToUtf8(ReadTextField(rules.sites[i].name)), "0.0"});
  }
}

void MonitorRows::Tick(const settings::RuleTable& rules, const driver::TrafficStats& stats) {
  // If the table grows from 5 to 7 sites, only 5 rates are updated until Refill adds the missing
  // rows.
  const std::size_t sites = std::min(settings::SitesInUse(rules), rows_.size());
  for (std::size_t i = 0; i < sites; ++i) rows_[i].rate_text = RateText(stats.site_out_rates[i]);
}

std::string MonitorRows::StatusLine(const driver::TrafficStats& stats) {
  return "出/进 (KB/s):  " + RateText(stats.total_out_rate) + " | " + RateText(stats.total_in_rate);
}

}  // namespace tarnovelle::driver
