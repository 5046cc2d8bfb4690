/*
 * Turns the rule table into editable text rows and back, and checks that text in between. Table
 * bytes pass through RowText, which carries the original CP936 bytes along, and limits pass
 * through StoredToKbps and StoredLimit. The Check functions have to run before the Store
 * functions, which report nothing and quietly turn unusable numbers into 0. No state is kept here:
 * the rows and numbers belong to the caller until they are stored.
 */
#include "settings/rule_edits.h"

#include <algorithm>
#include <array>

#include "common/code_page.h"
#include "common/rates.h"
#include "common/text_field.h"
#include "common/whole_number.h"

namespace tarnovelle::settings {

RowText RowText::FromCp936(std::string_view cp936) {
  return RowText{Cp936ToUtf8(cp936), std::string(cp936), true};
}

// With has_original false, ToCp936 doesn't look at the empty original and converts the text.
RowText RowText::FromUtf8(std::string_view utf8) { return RowText{std::string(utf8), {}, false}; }

std::string RowText::ToCp936(std::size_t width) const {
  // Compares texts rather than tracking edits, so a name changed and then typed back also gets its
  // original bytes again.
  if (has_original && utf8 == Cp936ToUtf8(original)) {
    return std::string(original.size() <= width ? std::string_view(original)
                                                : CutCp936(original, width));
  }
  return std::string(CutCp936(Utf8ToCp936(utf8), width));
}

std::vector<SiteRow> SiteRowsOf(const RuleTable& table) {
  std::vector<SiteRow> rows;
  // The clamped count keeps the loop inside the array: a stored site_count of 5000 gives 100 rows.
  const std::size_t count = SitesInUse(table);
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const SiteRule& site = table.sites[i];
    // Dividing by 1024 loses the remainder, so a limit of 1500 shows as "1" and is stored again as
    // 1024, while 153600 shows as "150" and returns unchanged.
    rows.push_back(SiteRow{RowText::FromCp936(ReadTextField(site.name)),
                           RowText::FromCp936(ReadTextField(site.hosts)),
                           std::to_string(StoredToKbps(site.limit))});
  }
  return rows;
}

std::vector<FileTypeRow> FileTypeRowsOf(const RuleTable& table) {
  std::vector<FileTypeRow> rows;
  const std::size_t count = ContentTypesInUse(table);
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const FileTypeRule& type = table.content_types[i];
    rows.push_back(FileTypeRow{RowText::FromCp936(ReadTextField(type.content_type)),
                               std::to_string(StoredToKbps(type.limit))});
  }
  return rows;
}

void StoreSiteRows(std::span<const SiteRow> rows, RuleTable& table) {
  const std::size_t count = std::min(rows.size(), kMaxSites);
  // The count is written after clamping, so 120 rows store 100 and the loop below never leaves the
  // array.
  table.site_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    SiteRule& site = table.sites[i];
    WriteTextField(site.name, rows[i].name.ToCp936(kSiteNameWidth));
    WriteTextField(site.hosts, rows[i].hosts.ToCp936(kHostListWidth));
    site.limit = StoredLimit(rows[i].limit);
  }
}

void StoreFileTypeRows(std::span<const FileTypeRow> rows, RuleTable& table) {
  const std::size_t count = std::min(rows.size(), kMaxContentTypes);
  table.content_type_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    FileTypeRule& type = table.content_types[i];
    WriteTextField(type.content_type, rows[i].content_type.ToCp936(kContentTypeWidth));
    type.limit = StoredLimit(rows[i].limit);
  }
}

std::uint32_t StoredLimit(std::string_view kbps_text) {
  // Every row was checked when it was made; a text that slipped past stores no limit rather than
  // the sentinel's value.
  return KbpsToStored(ParseWholeNumber(kbps_text, 0));
}

std::optional<std::string_view> CheckSiteFields(std::string_view name, std::string_view hosts,
                                                std::string_view limit) {
  // Emptiness is tested first, so that a blank limit is reported as empty and not as a bad number.
  if (name.empty() || hosts.empty() || limit.empty()) return kFieldEmptyMessage;
  if (!IsWholeNumber(limit)) return kRateNotWholeMessage;
  return std::nullopt;
}

std::optional<std::string_view> CheckFileTypeFields(std::string_view content_type,
                                                    std::string_view limit) {
  // Both emptiness tests give the same message, so their order doesn't show in the result.
  if (limit.empty() || content_type.empty()) return kFieldEmptyMessage;
  if (!IsWholeNumber(limit)) return kRateNotWholeMessage;
  return std::nullopt;
}

RuleNumbers RuleNumbersOf(const RuleTable& table) {
  return RuleNumbers{std::to_string(table.file_length_threshold),
                     std::to_string(StoredToKbps(table.large_file_limit)),
                     std::to_string(StoredToKbps(table.per_ip_limit)),
                     std::to_string(StoredToKbps(table.unknown_host_limit)),
                     std::to_string(StoredToKbps(table.dynamic_threshold)),
                     table.dynamic_enabled != 0};
}

namespace {

// In the order the check goes through them.
std::array<std::string*, 5> NumberTexts(RuleNumbers& numbers) {
  // Pointers into the caller's numbers, so that the check can fill in blanks in place; they're
  // valid only while that object lives.
  return {&numbers.file_length_threshold, &numbers.large_file_limit, &numbers.per_ip_limit,
          &numbers.unknown_host_limit, &numbers.dynamic_threshold};
}

}  // namespace

bool CheckRuleNumbers(RuleNumbers& numbers) {
  const auto texts = NumberTexts(numbers);
  // Filling is a pass of its own because all_of stops at the first bad text, which would leave
  // later edits blank.
  for (std::string* text : texts) {
    if (text->empty()) text->push_back('0');
  }
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string* text) { return IsWholeNumber(*text); });
}

void StoreRuleNumbers(const RuleNumbers& numbers, RuleTable& table) {
  // Not scaled, unlike the limits below: "2000" stores 2000 here, but 2048000 as a limit.
  table.file_length_threshold =
      static_cast<std::uint32_t>(ParseWholeNumber(numbers.file_length_threshold, 0));
  table.large_file_limit = StoredLimit(numbers.large_file_limit);
  table.per_ip_limit = StoredLimit(numbers.per_ip_limit);
  table.unknown_host_limit = StoredLimit(numbers.unknown_host_limit);
  table.dynamic_threshold = StoredLimit(numbers.dynamic_threshold);
  table.dynamic_enabled = numbers.dynamic_enabled ? 1 : 0;
}

}  // namespace tarnovelle::settings
