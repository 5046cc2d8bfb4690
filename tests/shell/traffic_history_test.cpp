// The graphs' history: the scale rule in extended precision and the bar heights it gives.
#include "shell/traffic_history.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnovelle::shell {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(ScaleRule, GrowsToTheTruncatedExtendedProductOnly) {
  struct Case {
    std::uint32_t scale, sample, expected;
  };
  const Case cases[] = {
      {10240, 0, 10240},
      {10240, 8533, 10240},
      {10240, 8534, 10240},        // 10240.8 is above 10240, and truncates to it
      {10240, 8535, 10241},        // 10242 less a little
      {10240, 10240, 12287},       // not 12288: the double 1.2 is a little below 1.2
      {5120, 10, 5120},
      {1, 10, 11},
      {10240, 200u * 1024 * 1024, 251658239},
      {10240, 3579139413u, 4294967295u},  // the last sample whose product still fits
      {10240, 3579139414u, kMax},         // beyond 32 bits: held at the largest scale
      {10240, kMax, kMax},
      {kMax, kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficHistory::GrownScale(c.scale, c.sample), c.expected)
        << "scale " << c.scale << ", sample " << c.sample;
  }
}

TEST(ScaleRule, ScalesStartApartAndOnlyGrow) {
  TrafficHistory history;
  EXPECT_EQ(history.OutScale, 10240u);
  EXPECT_EQ(history.InScale, 5120u);
  history.Record(10240, 6000);
  EXPECT_EQ(history.OutScale, 12287u);
  EXPECT_EQ(history.InScale, 7199u);
  history.Advance();
  history.Record(0, 0);
  EXPECT_EQ(history.OutScale, 12287u);
  EXPECT_EQ(history.InScale, 7199u);
}

TEST(ScaleRule, EveryStoredSampleFitsUnderItsScale) {
  TrafficHistory history;
  for (const std::uint32_t sample : {1u, 9999u, 123456789u, 3579139414u, kMax, 5u}) {
    history.Record(sample, sample);
    EXPECT_LE(history.OutHistory[history.RingIndex], history.OutScale);
    EXPECT_LE(history.InHistory[history.RingIndex], history.InScale);
    EXPECT_NE(history.OutScale, 0u);
    history.Advance();
  }
}

TEST(BarHeight, FollowsTheScaleOnA39PixelImage) {
  struct Case {
    std::uint32_t sample, scale;
    int expected;
  };
  const Case cases[] = {
      {0, 10240, 0},      {10240, 12287, 32}, {8533, 10240, 32}, {262, 10240, 0},
      {263, 10240, 1},    {10240, 10240, 39}, {kMax, kMax, 39},  {kMax - 1, kMax, 38},
      {251658240, 251658239, 39},  // a sample may never exceed its scale; the bar still fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrafficHistory::BarHeight(c.sample, c.scale, 39), c.expected)
        << c.sample << " on " << c.scale;
  }
}

TEST(Ring, NewestSampleIsTheRightmostColumnAndTheRingWraps) {
  TrafficHistory history;
  for (std::uint32_t i = 1; i <= 130; ++i) {
    history.Record(i * 100, 0);
    if (i == 130) {
      EXPECT_EQ(history.OutHistory[history.SlotOfColumn(kHistorySize - 1)], 13000u);
      EXPECT_EQ(history.OutHistory[history.SlotOfColumn(0)], 1100u);  // 120 samples back
    }
    history.Advance();
  }
  EXPECT_EQ(history.RingIndex, 130 % kHistorySize);
}

}  // namespace
}  // namespace tarnovelle::shell
