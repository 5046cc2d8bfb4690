#include "shell/traffic_history.h"

#include <algorithm>
#include <limits>

namespace tarnovelle::shell {

std::uint32_t TrafficHistory::GrownScale(std::uint32_t scale, std::uint32_t sample) {
  // The double nearest 1.2 lies below it and long double keeps that difference, so 10240 gives
  // 12287, not 12288, as the Windows version of the program always showed.
  const long double product = static_cast<long double>(sample) * static_cast<long double>(ScaleGrowth);
  if (!(product > static_cast<long double>(scale))) return scale;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // A sample above 2^32 / 1.2 would need a scale past 32 bits: the largest scale still holds it.
  if (product >= static_cast<long double>(kMax)) return kMax;
  return static_cast<std::uint32_t>(product);
}

int TrafficHistory::BarHeight(std::uint32_t sample, std::uint32_t scale, int height) {
  if (height <= 0 || sample == 0) return 0;
  if (scale == 0) return height;
  const std::uint64_t h = static_cast<std::uint64_t>(sample) * static_cast<std::uint64_t>(height) / scale;
  return static_cast<int>(std::min<std::uint64_t>(h, static_cast<std::uint64_t>(height)));
}

void TrafficHistory::Record(std::uint32_t out_rate, std::uint32_t in_rate) {
  OutHistory[RingIndex] = out_rate;
  InHistory[RingIndex] = in_rate;
  OutScale = GrownScale(OutScale, OutHistory[RingIndex]);
  InScale = GrownScale(InScale, InHistory[RingIndex]);
}

int TrafficHistory::OutBarHeight(int x, int height) const {
  return BarHeight(OutHistory[SlotOfColumn(x)], OutScale, height);
}

int TrafficHistory::InBarHeight(int x, int height) const {
  return BarHeight(InHistory[SlotOfColumn(x)], InScale, height);
}

}  // namespace tarnovelle::shell
