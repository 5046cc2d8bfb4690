// Compiles the rule table and the options into the configuration block and applies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "driver/driver_channel.h"
#include "driver/driver_config.h"
#include "driver/dynamic_trigger.h"
#include "settings/option_record.h"
#include "settings/rule_table.h"

namespace tarnovelle::driver {

class RuleCompiler {
 public:
  RuleCompiler(const settings::RuleTable& rules, const settings::OptionRecord& options,
               DriverChannel& channel, DynamicTrigger& trigger);

  // Called as the last step of ApplyRules: the monitor list is rebuilt from the rule table.
  void SetMonitorRefill(std::function<void()> refill) { refill_ = std::move(refill); }

  // The one block, zero at start and rewritten in place; never cleared between compilations.
  DriverConfig& config() { return config_; }
  const DriverConfig& config() const { return config_; }

  void CompileSites();
  void SplitHostList(std::span<const std::uint8_t> host_list, std::uint16_t site_index);
  static void LowerAscii(std::uint8_t* text, std::size_t field_size);

  // Compile, send the block, reset the trigger and send the flag, refill the monitor list.
  void ApplyRules();

 private:
  void AddHost(const std::uint8_t* token, std::size_t length, std::uint16_t site_index);

  const settings::RuleTable& rules_;
  const settings::OptionRecord& options_;
  DriverChannel& channel_;
  DynamicTrigger& trigger_;
  std::function<void()> refill_;
  DriverConfig config_{};
};

}  // namespace tarnovelle::driver
