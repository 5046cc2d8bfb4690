#include "quenlarbix/shaping/limit_split.h"

#include <algorithm>

namespace quenlarbix::shaping {

namespace {

// A sharer below its part may grow by this much before it counts as saturated.
constexpr double kHeadroom = 1.25;
// A saturated sharer counts at least half a flow: a flow between two grants is not queued.
constexpr double kLeastFlows = 0.5;

}  // namespace

std::vector<double> SplitLimit(std::span<const Demand> demands, std::uint32_t limit,
                               double floor_part, Rest rest_to) {
  const std::size_t n = demands.size();
  std::vector<double> parts(n, 0.0);
  if (n == 0 || limit == 0) return parts;
  const double whole = limit;
  const double floor = whole * floor_part / static_cast<double>(n);

  double idle_total = 0;
  double below_total = 0;  // what the sharers below their parts need
  double flows_total = 0;
  std::size_t saturated = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Demand& d = demands[i];
    if (d.saturated) {
      ++saturated;
      flows_total += std::max(d.flows / 100.0, kLeastFlows);
    } else if (d.rate == 0) {
      parts[i] = floor;
      idle_total += floor;
    } else {
      parts[i] = std::min(whole, d.rate * kHeadroom + floor);
      below_total += parts[i];
    }
  }

  std::size_t busy = 0;  // the sharers that sent or waited
  for (const Demand& d : demands) busy += d.saturated || d.rate != 0 || d.flows != 0;
  const bool to_busy = rest_to == Rest::kToTheBusy && busy != 0;
  double rest = whole - idle_total - below_total;
  const double saturated_floor = floor * static_cast<double>(saturated);
  if (rest < saturated_floor) {
    // More claimed than there is: the sharers below their parts give way in proportion.
    const double scale = (whole - idle_total - saturated_floor) / below_total;
    for (std::size_t i = 0; i < n; ++i) {
      if (!demands[i].saturated && demands[i].rate != 0) parts[i] *= scale;
    }
    rest = saturated_floor;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Demand& d = demands[i];
    if (saturated == 0 && to_busy) {
      if (d.rate != 0 || d.flows != 0) parts[i] += rest / static_cast<double>(busy);
    } else if (saturated == 0) {
      parts[i] += rest / static_cast<double>(n);
    } else if (d.saturated) {
      parts[i] = rest * std::max(d.flows / 100.0, kLeastFlows) / flows_total;
    }
  }
  for (double& part : parts) part /= whole;
  return parts;
}

}  // namespace quenlarbix::shaping
