#include "quenlarbix/cluster/share_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quenlarbix::cluster {

namespace {

constexpr std::string_view kClaimVersion = "q1";
// Of the limit, what all floors of idle or newly saturated instances together may take.
constexpr double kFloorPart = 0.02;
// An instance below its part may grow by this much before it counts as saturated.
constexpr double kHeadroom = 1.25;
// A saturated instance counts at least half a flow: a flow between two grants is not queued.
constexpr double kLeastFlows = 0.5;

bool ParseNumber(std::string_view text, std::uint64_t& out, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string_view NextWord(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  return word;
}

}  // namespace

std::string EncodeClaim(const Claim& claim) {
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(claim.config_hash));
  std::string out = std::string(kClaimVersion) + ' ' + hash;
  for (const Demand& d : claim.demands) {
    out += ' ' + std::to_string(d.pool) + ':' + std::to_string(d.rate) + ':' +
           std::to_string(d.flows) + ':' + (d.saturated ? '1' : '0');
  }
  return out;
}

std::optional<Claim> DecodeClaim(std::string_view text) {
  if (NextWord(text) != kClaimVersion) return std::nullopt;
  Claim claim;
  if (!ParseNumber(NextWord(text), claim.config_hash, 16)) return std::nullopt;
  for (std::string_view word = NextWord(text); !word.empty(); word = NextWord(text)) {
    std::uint64_t field[4];
    for (int i = 0; i < 4; ++i) {
      const auto colon = word.find(':');
      if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
      if (!ParseNumber(word.substr(0, colon), field[i]) || field[i] > 0xffffffffu) {
        return std::nullopt;
      }
      word = i == 3 ? std::string_view() : word.substr(colon + 1);
    }
    // No instance uses more pools than a block has; more is not a claim.
    if (field[3] > 1 || field[0] >= kMaxPools || claim.demands.size() == kMaxPools) {
      return std::nullopt;
    }
    claim.demands.push_back(Demand{static_cast<std::uint32_t>(field[0]),
                                   static_cast<std::uint32_t>(field[1]),
                                   static_cast<std::uint32_t>(field[2]), field[3] == 1});
  }
  return claim;
}

std::vector<double> SplitLimit(std::span<const Demand> demands, std::uint32_t limit) {
  const std::size_t n = demands.size();
  std::vector<double> parts(n, 0.0);
  if (n == 0 || limit == 0) return parts;
  const double whole = limit;
  const double floor = whole * kFloorPart / static_cast<double>(n);

  double idle_total = 0;
  double below_total = 0;  // what the instances below their parts need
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

  double rest = whole - idle_total - below_total;
  const double saturated_floor = floor * static_cast<double>(saturated);
  if (rest < saturated_floor) {
    // More claimed than there is: the instances below their parts give way in proportion.
    const double scale = (whole - idle_total - saturated_floor) / below_total;
    for (std::size_t i = 0; i < n; ++i) {
      if (!demands[i].saturated && demands[i].rate != 0) parts[i] *= scale;
    }
    rest = saturated_floor;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Demand& d = demands[i];
    if (saturated == 0) {
      parts[i] += rest / static_cast<double>(n);
    } else if (d.saturated) {
      parts[i] = rest * std::max(d.flows / 100.0, kLeastFlows) / flows_total;
    }
  }
  for (double& part : parts) part /= whole;
  return parts;
}

std::uint64_t HashBytes(const void* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace quenlarbix::cluster
