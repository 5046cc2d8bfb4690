// Shapes only while the average outgoing rate is at or above the threshold: a moving average of
// total_out_rate, decided once every ten monitor ticks.
#pragma once

#include <cstdint>

#include "driver/driver_channel.h"
#include "driver/driver_contract.h"
#include "settings/rule_table.h"

namespace tarnovelle::driver {

class DynamicTrigger {
 public:
  DynamicTrigger(const settings::RuleTable& rules, const TrafficStats& stats,
                 DriverChannel& channel);

  // Run by ApplyRules right after the configuration block is sent.
  void ResetTrigger();
  // The last step of each monitor tick, after the statistics were read.
  void StepTrigger();

  ShapingFlag shaping_flag = 0;    // the value last sent, also when the send failed
  std::uint32_t tick_counter = 0;  // 0..9, ticks since the last decision
  std::uint32_t average_rate = 0;  // bytes per second

 private:
  void SendFlag();

  const settings::RuleTable& rules_;
  const TrafficStats& stats_;
  DriverChannel& channel_;
};

}  // namespace tarnovelle::driver
