// Rates are unsigned 32-bit bytes per second; the user sees and types whole KB/s.
#pragma once

#include <cstdint>
#include <string>

namespace tarnovelle {

// Typed KB/s to stored bytes per second: shifted left by 10, low 32 bits kept.
constexpr std::uint32_t KbpsToStored(std::int32_t kbps) {
  return static_cast<std::uint32_t>(kbps) << 10;
}
// Stored bytes per second to the KB/s shown: shifted right by 10, remainder dropped.
constexpr std::uint32_t StoredToKbps(std::uint32_t bytes_per_second) {
  return bytes_per_second >> 10;
}

// "%.1f" of the rate times 1/1024: 51 -> "0.0", 52 -> "0.1", 1536 -> "1.5".
std::string RateText(std::uint32_t bytes_per_second);

}  // namespace tarnovelle
