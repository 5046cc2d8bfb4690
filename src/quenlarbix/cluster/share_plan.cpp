/*
 * Turns a claim into one line of text and back, and supplies the limit split and byte hash that
 * instances compare. EncodeClaim writes a version word, a hex hash and one colon-separated word
 * per demand. DecodeClaim takes the same words off the front in the same order and rejects the
 * whole text at the first that does not fit, so a change to one needs the same change to the
 * other.
 */
#include "quenlarbix/cluster/share_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quenlarbix::cluster {

namespace {

constexpr std::string_view kClaimVersion = "q1";
// Of the limit, what all floors of idle or newly saturated instances together may take.
constexpr double kFloorPart = 0.02;

// The end check makes trailing characters fail: "12x" gives false, though `out` already holds 12
// by then. A value too large for 64 bits fails through `ec`.
bool ParseNumber(std::string_view text, std::uint64_t& out, int base = 10) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Cuts the word off the caller's view, so repeated calls walk the text. An empty result means that
// nothing is left, which ends DecodeClaim's loop.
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
      // Fields 0 to 2 need a colon after them and field 3 must have none: "3:500:2" fails at i =
      // 2, "3:500:2:1:9" at i = 3.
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
  return shaping::SplitLimit(demands, limit, kFloorPart);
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
