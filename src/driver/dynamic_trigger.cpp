#include "driver/dynamic_trigger.h"

namespace tarnovelle::driver {

namespace {
constexpr std::uint32_t kTicksPerDecision = 10;
}

DynamicTrigger::DynamicTrigger(const settings::RuleTable& rules, const TrafficStats& stats,
                               DriverChannel& channel)
    : rules_(rules), stats_(stats), channel_(channel) {}

void DynamicTrigger::SendFlag() {
  // The flag keeps its new value even when the driver did not get it.
  channel_.SendControl(DriverSetShapingFlag, &shaping_flag, sizeof(shaping_flag));
}

// Only exactly 1 counts as on here, while StepTrigger runs for any value but 0: a damaged table
// holding another value gets shaping switched on without a reset of the average.
void DynamicTrigger::ResetTrigger() {
  if (rules_.dynamic_enabled == 1) {
    tick_counter = 0;
    average_rate = 0;
    shaping_flag = 0;
  } else {
    shaping_flag = 1;
  }
  SendFlag();
}

void DynamicTrigger::StepTrigger() {
  if (rules_.dynamic_enabled == 0) return;

  // Formed in 64 bits so that rates above 429 MB/s still average correctly; the quotient never
  // exceeds the larger of the two 32-bit terms, so it fits again.
  const std::uint64_t sum = std::uint64_t{average_rate} * 9 + stats_.total_out_rate;
  average_rate = static_cast<std::uint32_t>(sum / 10);

  tick_counter = (tick_counter + 1) % kTicksPerDecision;
  if (tick_counter != 0) return;

  // Only a change is sent.
  const std::uint32_t threshold = rules_.dynamic_threshold;
  if (average_rate >= threshold && shaping_flag == 0) {
    shaping_flag = 1;
    SendFlag();
  } else if (average_rate < threshold && shaping_flag == 1) {
    shaping_flag = 0;
    SendFlag();
  }
}

}  // namespace tarnovelle::driver
