// The texts of the traffic monitor: one row per site (its name and its outgoing rate) and the
// status line with the two totals. The main window copies them into its list and status bar.
#pragma once

#include <string>
#include <vector>

#include "driver/driver_contract.h"
#include "settings/rule_table.h"

namespace tarnovelle::driver {

struct MonitorRow {
  std::string caption;    // the site's name, UTF-8
  std::string rate_text;  // KB/s with one decimal
};

class MonitorRows {
 public:
  // One row per site of the table, each reading "0.0" until the next tick.
  void Refill(const settings::RuleTable& rules);
  // Every row's rate from the statistics, as far as the table and the rows both reach.
  void Tick(const settings::RuleTable& rules, const driver::TrafficStats& stats);

  const std::vector<MonitorRow>& rows() const { return rows_; }

  static std::string StatusLine(const driver::TrafficStats& stats);

 private:
  std::vector<MonitorRow> rows_;
};

}  // namespace tarnovelle::driver
