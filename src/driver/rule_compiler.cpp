#include "driver/rule_compiler.h"

#include <cstring>

#include "driver/driver_contract.h"

namespace tarnovelle::driver {

static_assert(sizeof(ContentTypeEntry) == sizeof(settings::FileTypeRule));
static_assert(sizeof(DriverConfig::content_types) == sizeof(settings::RuleTable::content_types));
static_assert(offsetof(ContentTypeEntry, limit) == offsetof(settings::FileTypeRule, limit));
static_assert(kMaxSiteLimits == settings::kMaxSites && kMaxContentTypes == settings::kMaxContentTypes);
static_assert(sizeof(DriverConfig::server_port) == sizeof(settings::OptionRecord::server_port));

RuleCompiler::RuleCompiler(const settings::RuleTable& rules,
                           const settings::OptionRecord& options, DriverChannel& channel,
                           DynamicTrigger& trigger)
    : rules_(rules), options_(options), channel_(channel), trigger_(trigger) {}

void RuleCompiler::LowerAscii(std::uint8_t* text, std::size_t field_size) {
  for (std::size_t i = 0; i < field_size && text[i] != 0; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<std::uint8_t>(text[i] + 0x20);
  }
}

void RuleCompiler::AddHost(const std::uint8_t* token, std::size_t length,
                           std::uint16_t site_index) {
  HostEntry& row = config_.host_entries[config_.host_count];
  std::memcpy(row.host, token, length);
  // Only the terminator is written: the bytes behind it keep what an earlier compilation left.
  if (length < kHostNameWidth) row.host[length] = 0;
  LowerAscii(row.host, length);
  row.site_index = site_index;
  ++config_.host_count;
}

void RuleCompiler::SplitHostList(std::span<const std::uint8_t> host_list,
                                 std::uint16_t site_index) {
  if (config_.host_count >= kMaxHostEntries) return;

  std::uint8_t token[kHostNameWidth];
  std::size_t length = 0;
  for (const std::uint8_t byte : host_list) {
    if (byte == 0) break;
    if (byte == ';') {
      if (length == 0) continue;
      AddHost(token, length, site_index);
      length = 0;
      if (config_.host_count >= kMaxHostEntries) return;
      continue;
    }
    // A blank is never part of a host name, not even inside one.
    if (byte == ' ') continue;
    token[length++] = byte;
    // A name that fills the row also ends the site's list: what follows is not read.
    if (length == kHostNameWidth) break;
  }
  if (length != 0) AddHost(token, length, site_index);
}

void RuleCompiler::CompileSites() {
  // A damaged rule file may count past the arrays; the block then carries the clamped count so
  // that the service never reads a limit or rate past its arrays either.
  const std::size_t sites = settings::SitesInUse(rules_);
  config_.site_count = static_cast<std::uint32_t>(sites);
  config_.host_count = 0;
  for (std::size_t i = 0; i < sites; ++i) {
    const settings::SiteRule& site = rules_.sites[i];
    config_.site_limits[i] = site.limit;
    SplitHostList(site.hosts, static_cast<std::uint16_t>(i));
  }
}

void RuleCompiler::ApplyRules() {
  CompileSites();

  std::memcpy(&config_.server_port, options_.server_port, sizeof(config_.server_port));
  config_.per_ip_limit = rules_.per_ip_limit;
  config_.unknown_host_limit = rules_.unknown_host_limit;

  const std::size_t content_types = settings::ContentTypesInUse(rules_);
  config_.content_type_count = static_cast<std::uint32_t>(content_types);
  // All rows go across as they stand, the unused ones too; only the rows in use are lowered.
  std::memcpy(config_.content_types, rules_.content_types, sizeof(config_.content_types));
  config_.file_length_threshold = rules_.file_length_threshold;
  config_.large_file_limit = rules_.large_file_limit;
  for (std::size_t i = 0; i < content_types; ++i) {
    LowerAscii(config_.content_types[i].content_type, kContentTypeWidth);
  }

  // The driver may be unreachable; the block, the trigger and the list are updated all the same.
  channel_.SendControl(DriverSetConfig, &config_, sizeof(config_));
  trigger_.ResetTrigger();
  if (refill_) refill_();
}

}  // namespace tarnovelle::driver
