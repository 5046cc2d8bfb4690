// The history behind the two traffic graphs: 120 sample pairs in two rings that share one index,
// and the scale of each graph, which grows to about 1.2 times any sample above it and never
// shrinks. No drawing here: the main window asks for bar heights.
#pragma once

#include <array>
#include <cstdint>

namespace tarnovelle::shell {

inline constexpr int kHistorySize = 120;

class TrafficHistory {
 public:
  static constexpr std::uint32_t kInitialOutScale = 10240;
  static constexpr std::uint32_t kInitialInScale = 5120;
  static constexpr double ScaleGrowth = 1.2;

  // Stores the pair in the slot at RingIndex and raises each scale that the sample exceeds.
  // RingIndex does not move; Advance does that, after the drawing.
  void Record(std::uint32_t out_rate, std::uint32_t in_rate);
  void Advance() { RingIndex = (RingIndex + 1) % kHistorySize; }

  // The slot shown in column x, 0 the oldest and kHistorySize - 1 the one at RingIndex.
  int SlotOfColumn(int x) const { return (RingIndex + 1 + x) % kHistorySize; }
  int OutBarHeight(int x, int height) const;
  int InBarHeight(int x, int height) const;

  // The scale after a sample: unchanged unless sample x 1.2 (in extended precision, so a little
  // below the exact product) is above it; then that product, truncated, held to 32 bits.
  static std::uint32_t GrownScale(std::uint32_t scale, std::uint32_t sample);
  // sample x height / scale, truncated, never above height.
  static int BarHeight(std::uint32_t sample, std::uint32_t scale, int height);

  std::array<std::uint32_t, kHistorySize> OutHistory{};
  std::array<std::uint32_t, kHistorySize> InHistory{};
  std::int32_t RingIndex = 0;
  std::uint32_t OutScale = kInitialOutScale;
  std::uint32_t InScale = kInitialInScale;
};

}  // namespace tarnovelle::shell
