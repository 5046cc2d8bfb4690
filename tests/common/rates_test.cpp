/*
 * Pins the conversion between KB/s and a stored 32-bit byte rate, a shift by ten bits either way,
 * and the rate's text.
 */
#include "common/rates.h"

#include <gtest/gtest.h>

namespace tarnovelle {
namespace {

TEST(Rates, KilobytesAreShiftedByTenBitsKeepingTheLow32) {
  EXPECT_EQ(KbpsToStored(150), 153600u);
  EXPECT_EQ(KbpsToStored(0), 0u);
  EXPECT_EQ(KbpsToStored(4194303), 0xFFFFFC00u);
  EXPECT_EQ(KbpsToStored(4194304), 0u);  // 2^22 << 10 leaves nothing in 32 bits
  EXPECT_EQ(StoredToKbps(153600), 150u);
  EXPECT_EQ(StoredToKbps(1023), 0u);
  EXPECT_EQ(StoredToKbps(0xFFFFFFFF), 4194303u);
}

TEST(Rates, RateTextIsOneDecimalOfKilobytes) {
  EXPECT_EQ(RateText(0), "0.0");
  // 51 / 1024 is 0.0498 and 52 / 1024 is 0.0508, so these two lines straddle the rounding point.
  EXPECT_EQ(RateText(51), "0.0");
  EXPECT_EQ(RateText(52), "0.1");
  EXPECT_EQ(RateText(1536), "1.5");
  EXPECT_EQ(RateText(153600), "150.0");
  EXPECT_EQ(RateText(0xFFFFFFFF), "4194304.0");
}

}  // namespace
}  // namespace tarnovelle
