// What the rules dialog and its two editors check and copy, with no window in them: the desktop
// dialogs and the headless tool edit the rule table through these, so both store it alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/rule_table.h"

namespace tarnovelle::settings {

inline constexpr std::string_view kNumbersNotWholeMessage = "参数值必须是整数！";
inline constexpr std::string_view kFieldEmptyMessage = "参数值不能为空！";
inline constexpr std::string_view kRateNotWholeMessage = "速率值必须是整数！";

// The number edits take at most this many CP936 bytes (six digits).
inline constexpr std::size_t kNumberEditWidth = 6;

// A text of a list row. The user sees and edits UTF-8. A text read from the rule table or from a
// CP936 file keeps the bytes it came from, so that a row nobody touched goes back byte for byte,
// even where those bytes are no valid CP936 and would not survive a round trip through Unicode.
struct RowText {
  std::string utf8;
  std::string original;
  bool has_original = false;

  static RowText FromCp936(std::string_view cp936);
  static RowText FromUtf8(std::string_view utf8);

  // The bytes for a field `width` wide: the original bytes while the text still reads as them,
  // otherwise the text in CP936, cut to the width without splitting a double-byte character.
  std::string ToCp936(std::size_t width) const;
};

// The limits stay text in KB/s, exactly as typed or imported, until the table is stored.
struct SiteRow {
  RowText name;
  RowText hosts;
  std::string limit;
};

struct FileTypeRow {
  RowText content_type;
  std::string limit;
};

// One row per entry in use, limits shown in KB/s (the remainder dropped).
std::vector<SiteRow> SiteRowsOf(const RuleTable& table);
std::vector<FileTypeRow> FileTypeRowsOf(const RuleTable& table);

// The count becomes the number of rows, at most 100 (20); the rows behind are dropped silently.
// Entries from the new count on keep what they held.
void StoreSiteRows(std::span<const SiteRow> rows, RuleTable& table);
void StoreFileTypeRows(std::span<const FileTypeRow> rows, RuleTable& table);

// A checked KB/s text as bytes per second (shifted left by 10, low 32 bits kept).
std::uint32_t StoredLimit(std::string_view kbps_text);

// The editors' checks: no message when the fields may be taken. Empty means no bytes at all;
// blanks are text. The site editor tests name, hosts, limit for emptiness in that order, the
// content-type editor the limit before the type; only then is the limit parsed.
std::optional<std::string_view> CheckSiteFields(std::string_view name, std::string_view hosts,
                                                std::string_view limit);
std::optional<std::string_view> CheckFileTypeFields(std::string_view content_type,
                                                    std::string_view limit);

// The five number edits of the rules dialog and its check box.
struct RuleNumbers {
  std::string file_length_threshold;  // plain bytes
  std::string large_file_limit;       // KB/s, like the three below
  std::string per_ip_limit;
  std::string unknown_host_limit;
  std::string dynamic_threshold;
  bool dynamic_enabled = false;
};

RuleNumbers RuleNumbersOf(const RuleTable& table);

// Every empty edit becomes "0" first, and stays so even when the check then fails. True when all
// five are whole numbers; they are tested in the order of the fields above.
bool CheckRuleNumbers(RuleNumbers& numbers);

// The threshold as it stands, the four limits × 1024, the switch as 1 or 0.
void StoreRuleNumbers(const RuleNumbers& numbers, RuleTable& table);

}  // namespace tarnovelle::settings
