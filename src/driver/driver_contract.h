// What passes between the controller and the shaping service: the five control requests, the
// shaping flag and the statistics block. Self-contained so that quenlarbix can include it alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnovelle::driver {

static_assert(std::endian::native == std::endian::little, "records are little-endian images");

inline constexpr std::uint32_t kDeviceType = 0x4322;
inline constexpr std::uint32_t kAccessAny = 0;
inline constexpr std::uint32_t kAccessWrite = 2;

// Buffered transfer (method 0): code = device type << 16 | access << 14 | function << 2.
constexpr std::uint32_t ControlCode(std::uint32_t function, std::uint32_t access) {
  return kDeviceType << 16 | access << 14 | function << 2;
}

inline constexpr std::uint32_t DriverProbe = ControlCode(0x830, kAccessAny);
inline constexpr std::uint32_t DriverStop = ControlCode(0x831, kAccessAny);
inline constexpr std::uint32_t DriverSetConfig = ControlCode(0x832, kAccessWrite);
inline constexpr std::uint32_t DriverReadStats = ControlCode(0x833, kAccessAny);
inline constexpr std::uint32_t DriverSetShapingFlag = ControlCode(0x834, kAccessAny);

static_assert(DriverProbe == 0x432220C0);
static_assert(DriverStop == 0x432220C4);
static_assert(DriverSetConfig == 0x4322A0C8);
static_assert(DriverReadStats == 0x432220CC);
static_assert(DriverSetShapingFlag == 0x432220D0);

// 1: shape by the configuration; 0: pass everything unshaped.
using ShapingFlag = std::uint32_t;

inline constexpr std::size_t kMaxSites = 100;

#pragma pack(push, 1)
struct TrafficStats {
  std::uint32_t total_out_rate;  // bytes per second sent to clients
  std::uint32_t total_in_rate;   // bytes per second received from clients
  std::uint32_t site_out_rates[kMaxSites];
  std::uint8_t unused[284];  // never read by the controller
};
#pragma pack(pop)

static_assert(sizeof(TrafficStats) == 692);
static_assert(offsetof(TrafficStats, total_out_rate) == 0);
static_assert(offsetof(TrafficStats, total_in_rate) == 4);
static_assert(offsetof(TrafficStats, site_out_rates) == 8);
static_assert(offsetof(TrafficStats, unused) == 408);

}  // namespace tarnovelle::driver
