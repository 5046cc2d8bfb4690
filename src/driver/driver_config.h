// The configuration block that the controller sends with DriverSetConfig: a fixed 6312-byte wire
// image with no header. Self-contained so that quenlarbix can include it alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnovelle::driver {

static_assert(std::endian::native == std::endian::little, "records are little-endian images");

inline constexpr std::size_t kHostNameWidth = 40;
inline constexpr std::size_t kMaxHostEntries = 100;
inline constexpr std::size_t kMaxSiteLimits = 100;
inline constexpr std::size_t kMaxContentTypes = 20;
inline constexpr std::size_t kContentTypeWidth = 80;

#pragma pack(push, 1)
struct HostEntry {
  std::uint8_t host[kHostNameWidth];  // lower-case; NUL-terminated unless it fills all 40 bytes
  std::uint16_t site_index;
};

struct ContentTypeEntry {  // the layout of a rule table's content-type row
  std::uint8_t content_type[kContentTypeWidth];
  std::uint32_t limit;  // bytes per second, 0 = no limit
};

struct DriverConfig {
  std::uint16_t server_port;  // network byte order, copied as stored
  std::uint16_t reserved;
  std::uint32_t per_ip_limit;
  std::uint32_t unknown_host_limit;
  HostEntry host_entries[kMaxHostEntries];
  std::uint32_t host_count;
  std::uint32_t site_limits[kMaxSiteLimits];
  std::uint32_t site_count;
  ContentTypeEntry content_types[kMaxContentTypes];
  std::uint32_t content_type_count;
  std::uint32_t file_length_threshold;  // bytes; longer responses share large_file_limit
  std::uint32_t large_file_limit;
};
#pragma pack(pop)

static_assert(sizeof(HostEntry) == 42);
static_assert(offsetof(HostEntry, host) == 0);
static_assert(offsetof(HostEntry, site_index) == 40);
static_assert(sizeof(ContentTypeEntry) == 84);

static_assert(sizeof(DriverConfig) == 6312);
static_assert(offsetof(DriverConfig, server_port) == 0);
static_assert(offsetof(DriverConfig, reserved) == 2);
static_assert(offsetof(DriverConfig, per_ip_limit) == 4);
static_assert(offsetof(DriverConfig, unknown_host_limit) == 8);
static_assert(offsetof(DriverConfig, host_entries) == 12);
static_assert(offsetof(DriverConfig, host_count) == 4212);
static_assert(offsetof(DriverConfig, site_limits) == 4216);
static_assert(offsetof(DriverConfig, site_count) == 4616);
static_assert(offsetof(DriverConfig, content_types) == 4620);
static_assert(offsetof(DriverConfig, content_type_count) == 6300);
static_assert(offsetof(DriverConfig, file_length_threshold) == 6304);
static_assert(offsetof(DriverConfig, large_file_limit) == 6308);

}  // namespace tarnovelle::driver
