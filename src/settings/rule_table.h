// The rule table: every shaping rule, and the exact 31712-byte image of the rule file.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnovelle::settings {

static_assert(std::endian::native == std::endian::little, "records are little-endian images");

inline constexpr std::size_t kMaxSites = 100;
inline constexpr std::size_t kMaxContentTypes = 20;
inline constexpr std::size_t kSiteNameWidth = 40;
inline constexpr std::size_t kHostListWidth = 256;
inline constexpr std::size_t kContentTypeWidth = 80;

#pragma pack(push, 1)
struct SiteRule {
  std::uint8_t name[kSiteNameWidth];   // CP936 text
  std::uint8_t hosts[kHostListWidth];  // host names separated by ";"
  std::uint32_t limit;                 // bytes per second, 0 = no limit
};

struct FileTypeRule {
  std::uint8_t content_type[kContentTypeWidth];
  std::uint32_t limit;
};

struct RuleTable {
  SiteRule sites[kMaxSites];
  std::uint32_t site_count;
  FileTypeRule content_types[kMaxContentTypes];
  std::uint32_t content_type_count;
  std::uint32_t file_length_threshold;  // plain bytes, never scaled
  std::uint32_t large_file_limit;
  std::uint32_t dynamic_enabled;
  std::uint32_t dynamic_threshold;
  std::uint32_t per_ip_limit;
  std::uint32_t unknown_host_limit;
};
#pragma pack(pop)

static_assert(sizeof(SiteRule) == 300);
static_assert(offsetof(SiteRule, name) == 0);
static_assert(offsetof(SiteRule, hosts) == 40);
static_assert(offsetof(SiteRule, limit) == 296);
static_assert(sizeof(FileTypeRule) == 84);
static_assert(offsetof(FileTypeRule, content_type) == 0);
static_assert(offsetof(FileTypeRule, limit) == 80);
static_assert(sizeof(RuleTable) == 31712);
static_assert(offsetof(RuleTable, sites) == 0);
static_assert(offsetof(RuleTable, site_count) == 30000);
static_assert(offsetof(RuleTable, content_types) == 30004);
static_assert(offsetof(RuleTable, content_type_count) == 31684);
static_assert(offsetof(RuleTable, file_length_threshold) == 31688);
static_assert(offsetof(RuleTable, large_file_limit) == 31692);
static_assert(offsetof(RuleTable, dynamic_enabled) == 31696);
static_assert(offsetof(RuleTable, dynamic_threshold) == 31700);
static_assert(offsetof(RuleTable, per_ip_limit) == 31704);
static_assert(offsetof(RuleTable, unknown_host_limit) == 31708);

// A damaged or foreign file may hold counts past the arrays; every reader goes through these.
inline std::size_t SitesInUse(const RuleTable& table) {
  return std::min<std::size_t>(table.site_count, kMaxSites);
}
inline std::size_t ContentTypesInUse(const RuleTable& table) {
  return std::min<std::size_t>(table.content_type_count, kMaxContentTypes);
}

}  // namespace tarnovelle::settings
