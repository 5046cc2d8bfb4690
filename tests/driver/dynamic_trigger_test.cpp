// The dynamic trigger driven tick by tick, with what it sends to the driver.

#include "driver/dynamic_trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_contract.h"
#include "fakes/fake_device.h"
#include "fakes/fake_service_control.h"

namespace tarnovelle::driver {
namespace {

using fakes::FakeDevice;
using fakes::FakeServiceControl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint32_t KB = 1024;

// A flag sent during a run, with the tick of the run (counted from 1) that sent it.
using Send = std::pair<int, ShapingFlag>;

struct Rig {
  FakeServiceControl services;
  FakeDevice device;
  DriverChannel channel{services, device};
  settings::RuleTable rules{};
  TrafficStats stats{};
  DynamicTrigger trigger{rules, stats, channel};

  explicit Rig(std::uint32_t enabled = 1, std::uint32_t threshold = 0) {
    rules.dynamic_enabled = enabled;
    rules.dynamic_threshold = threshold;
    EXPECT_EQ(channel.OpenDevice(kServiceName), kDone);
  }

  std::vector<ShapingFlag> FlagsSent() const {
    std::vector<ShapingFlag> flags;
    for (const auto& r : device.RequestsWith(DriverSetShapingFlag)) {
      EXPECT_EQ(r.input.size(), sizeof(ShapingFlag));
      flags.push_back(r.InputAs<ShapingFlag>());
    }
    return flags;
  }

  // `ticks` monitor ticks under a constant outgoing rate.
  std::vector<Send> Run(std::uint32_t rate, int ticks) {
    std::vector<Send> sends;
    for (int tick = 1; tick <= ticks; ++tick) {
      const std::size_t before = device.requests().size();
      stats.total_out_rate = rate;
      trigger.StepTrigger();
      for (std::size_t i = before; i < device.requests().size(); ++i) {
        sends.emplace_back(tick, device.requests()[i].InputAs<ShapingFlag>());
      }
    }
    return sends;
  }
};

struct ConstantRateCase {
  const char* name;
  std::uint32_t rate;
  std::uint32_t threshold;
  int ticks;
  std::vector<Send> sends;  // after the reset's own send of 0
  std::uint32_t average;    // at the end of the run
};
void PrintTo(const ConstantRateCase& c, std::ostream* os) { *os << c.name; }

class TriggerUnderConstantRate : public ::testing::TestWithParam<ConstantRateCase> {};

TEST_P(TriggerUnderConstantRate, SwitchesAtTheExpectedTick) {
  const ConstantRateCase& c = GetParam();
  Rig rig(1, c.threshold);
  rig.trigger.ResetTrigger();
  ASSERT_THAT(rig.FlagsSent(), ElementsAre(0u));
  EXPECT_THAT(rig.Run(c.rate, c.ticks), ElementsAreArray(c.sends));
  EXPECT_EQ(rig.trigger.average_rate, c.average);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerUnderConstantRate,
    ::testing::Values(
        // An average of 0 meets a threshold of 0; once on, nothing switches it off.
        ConstantRateCase{"ThresholdZero", 0, 0, 200, {{10, 1}}, 0},
        // Climbing averages rest at rate - 9, so a threshold equal to the rate is never met.
        ConstantRateCase{"RateEqualToThreshold", 100 * KB, 100 * KB, 300, {}, 100 * KB - 9},
        ConstantRateCase{"RateNineAtThresholdNine", 9, 9, 100, {}, 0},
        ConstantRateCase{"HundredAgainstFifty", 100 * KB, 50 * KB, 30, {{10, 1}}, 98054},
        ConstantRateCase{"HundredAgainstSeventyFive", 100 * KB, 75 * KB, 30, {{20, 1}}, 98054},
        // 300 MB/s x 9 alone passes 32 bits at the second tick.
        ConstantRateCase{"ThreeBillion", 3000000000u, 2500000000u, 300, {{20, 1}},
                         3000000000u - 9},
        ConstantRateCase{"HighestRate", 0xFFFFFFFFu, 0xFFFFFFFFu, 300, {}, 0xFFFFFFFFu - 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DynamicTrigger, AverageAtTheFirstDecisionsIsAboutTwoThirdsThenSevenEighths) {
  Rig rig(1, 50 * KB);
  rig.trigger.ResetTrigger();
  rig.Run(100 * KB, 10);
  EXPECT_NEAR(rig.trigger.average_rate, 0.65 * 100 * KB, 0.01 * 100 * KB);
  rig.Run(100 * KB, 10);
  EXPECT_NEAR(rig.trigger.average_rate, 0.88 * 100 * KB, 0.01 * 100 * KB);
}

TEST(DynamicTrigger, RatesOfNineOrLessKeepTheAverageAtZero) {
  for (std::uint32_t rate = 0; rate <= 9; ++rate) {
    Rig rig(1, 1);
    rig.trigger.ResetTrigger();
    EXPECT_THAT(rig.Run(rate, 100), IsEmpty()) << "rate " << rate;
    EXPECT_EQ(rig.trigger.average_rate, 0u) << "rate " << rate;
  }
}

TEST(DynamicTrigger, SettlesAtAThresholdItFallsTo) {
  Rig rig(1, 100 * KB);
  rig.trigger.ResetTrigger();
  ASSERT_THAT(rig.Run(300 * KB, 10), ElementsAre(Send{10, 1}));
  EXPECT_THAT(rig.Run(100 * KB, 300), IsEmpty());
  EXPECT_EQ(rig.trigger.average_rate, 100 * KB);
  EXPECT_EQ(rig.trigger.shaping_flag, 1u);
}

TEST(DynamicTrigger, FallToZeroSwitchesOffAtTheFirstDecisionBelow) {
  Rig rig(1, 20 * KB);
  rig.trigger.ResetTrigger();
  ASSERT_THAT(rig.Run(100 * KB, 10), ElementsAre(Send{10, 1}));
  std::vector<Send> sends;
  for (int tick = 1; tick <= 20; ++tick) {
    const std::uint32_t before = rig.trigger.average_rate;
    for (const Send& s : rig.Run(0, 1)) sends.emplace_back(tick, s.second);
    EXPECT_EQ(rig.trigger.average_rate, before * 9 / 10) << "tick " << tick;
  }
  // About 23 KB/s at the tenth tick of the fall, about 8 KB/s at the twentieth.
  EXPECT_THAT(sends, ElementsAre(Send{20, 0}));
}

TEST(DynamicTrigger, ResetWhileOnClearsCounterAndAverage) {
  Rig rig(1, 10 * KB);
  rig.trigger.tick_counter = 7;
  rig.trigger.average_rate = 5000;
  rig.trigger.shaping_flag = 1;
  rig.trigger.ResetTrigger();
  EXPECT_EQ(rig.trigger.tick_counter, 0u);
  EXPECT_EQ(rig.trigger.average_rate, 0u);
  EXPECT_THAT(rig.FlagsSent(), ElementsAre(0u));
}

TEST(DynamicTrigger, OffShapesAlwaysAndTicksSendNothing) {
  Rig rig(0, 10 * KB);
  rig.trigger.tick_counter = 7;
  rig.trigger.average_rate = 5000;
  rig.trigger.ResetTrigger();
  EXPECT_THAT(rig.Run(1000 * KB, 50), IsEmpty());
  EXPECT_EQ(rig.trigger.tick_counter, 7u);
  EXPECT_EQ(rig.trigger.average_rate, 5000u);
  EXPECT_THAT(rig.FlagsSent(), ElementsAre(1u));
}

// A value other than 0 and 1 is on for the ticks but not for the reset.
TEST(DynamicTrigger, EnabledTwoShapesWithoutResetThenDecidesOnTheKeptState) {
  Rig rig(2, 100 * KB);
  rig.trigger.tick_counter = 7;
  rig.trigger.average_rate = 5000;
  rig.trigger.ResetTrigger();
  EXPECT_EQ(rig.trigger.tick_counter, 7u);
  EXPECT_EQ(rig.trigger.average_rate, 5000u);
  EXPECT_THAT(rig.FlagsSent(), ElementsAre(1u));
  EXPECT_THAT(rig.Run(0, 3), ElementsAre(Send{3, 0}));
  EXPECT_EQ(rig.trigger.average_rate, 3645u);
}

TEST(DynamicTrigger, FlagChangesEvenWhenTheDriverMissesIt) {
  Rig rig(1, 10 * KB);
  rig.device.FailAllControls();
  rig.trigger.ResetTrigger();
  rig.Run(100 * KB, 30);
  EXPECT_EQ(rig.trigger.shaping_flag, 1u);
  // The reset and the one switch: a change the driver missed is not sent again.
  EXPECT_THAT(rig.FlagsSent(), ElementsAre(0u, 1u));
}

}  // namespace
}  // namespace tarnovelle::driver
