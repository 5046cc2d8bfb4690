// The controller's process-wide records and the objects that own them, in one place that a
// test can make afresh: rule table, option record, device channel, statistics, trigger state and
// configuration block.
#pragma once

#include "driver/driver_channel.h"
#include "driver/driver_contract.h"
#include "driver/dynamic_trigger.h"
#include "driver/rule_compiler.h"
#include "platform/platform.h"
#include "settings/option_store.h"
#include "settings/rule_store.h"

namespace tarnovelle::driver {

struct ControllerCore {
  explicit ControllerCore(platform::Platform& platform)
      : platform(platform),
        rules(platform.files),
        options(platform.files, platform.autorun, platform.window_order, platform.exe_path),
        channel(platform.services, platform.device),
        trigger(rules.GetRuleTable(), stats, channel),
        compiler(rules.GetRuleTable(), options.GetOptionRecord(), channel, trigger) {}

  ControllerCore(const ControllerCore&) = delete;
  ControllerCore& operator=(const ControllerCore&) = delete;

  platform::Platform& platform;
  settings::RuleStore rules;
  settings::OptionStore options;
  DriverChannel channel;
  TrafficStats stats{};
  DynamicTrigger trigger;
  RuleCompiler compiler;
};

}  // namespace tarnovelle::driver
