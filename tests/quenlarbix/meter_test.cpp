#include "quenlarbix/shaping/meter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quenlarbix::shaping {
namespace {

using namespace std::chrono_literals;
using tarnovelle::driver::TrafficStats;

class MeterTest : public ::testing::Test {
 protected:
  Nanos now_{10s};
  Meter meter_{[this] { return now_; }};

  TrafficStats Read() const {
    TrafficStats stats;
    std::memset(&stats, 0xee, sizeof stats);
    meter_.Read(stats);
    return stats;
  }
};

TEST_F(MeterTest, RatesCoverTheLastWholeSecondInTenths) {
  // 1000 bytes out every tenth for two seconds, 300 of them for site 2; 50 in.
  for (int i = 0; i < 20; ++i) {
    meter_.CountOut(2, 300);
    meter_.CountOut(-1, 700);
    meter_.CountIn(50);
    now_ += 100ms;
  }
  TrafficStats stats = Read();
  EXPECT_EQ(stats.total_out_rate, 10'000u);
  EXPECT_EQ(stats.total_in_rate, 500u);
  EXPECT_EQ(stats.site_out_rates[2], 3'000u);
  EXPECT_EQ(stats.site_out_rates[0], 0u);
  for (std::uint8_t b : stats.unused) ASSERT_EQ(b, 0);

  // Each tenth without traffic takes a tenth of the rate away: the reading moves ten times a second.
  now_ += 100ms;
  EXPECT_EQ(Read().total_out_rate, 9'000u);
  now_ += 450ms;
  EXPECT_EQ(Read().total_out_rate, 5'000u);
  now_ += 1s;
  EXPECT_EQ(Read().total_out_rate, 0u);
  EXPECT_EQ(Read().site_out_rates[2], 0u);
}

TEST_F(MeterTest, TheRunningTenthIsNotCountedYet) {
  meter_.CountOut(0, 1234);
  EXPECT_EQ(Read().total_out_rate, 0u);
  now_ += 100ms;
  EXPECT_EQ(Read().total_out_rate, 1234u);
  EXPECT_EQ(Read().site_out_rates[0], 1234u);
}

TEST_F(MeterTest, SitesNeverAddUpToMoreThanTheTotal) {
  for (int i = 0; i < 10; ++i) {
    for (int site = 0; site < 100; ++site) meter_.CountOut(site, 100'000'000);
    meter_.CountOut(150, 5);  // no such site: total only
    now_ += 100ms;
  }
  const TrafficStats stats = Read();
  EXPECT_EQ(stats.total_out_rate, 0xffffffffu) << "saturates";
  std::uint64_t sum = 0;
  for (std::uint32_t rate : stats.site_out_rates) sum += rate;
  EXPECT_LE(sum, stats.total_out_rate);
  EXPECT_GT(sum, stats.total_out_rate * 0.99);
}

}  // namespace
}  // namespace quenlarbix::shaping
