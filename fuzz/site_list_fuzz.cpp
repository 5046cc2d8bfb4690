// The site list import against the line-by-line reading it stands for (a C text stream read into
// 256-byte buffers, three values to a group), the limits of what it accepts, and the trip of the
// accepted sites through the rules dialog's rows into the rule table and back.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/code_page.h"
#include "common/whole_number.h"
#include "fuzz_check.h"
#include "settings/rule_edits.h"
#include "settings/rule_table.h"
#include "settings/site_list_import.h"

namespace {

namespace settings = tarnovelle::settings;

struct ModelSite {
  std::string name, hosts, limit;
};

// Counts what a reading of the text yields, so that the import can be held to it group by group:
// accepted sites in file order, complete groups that were refused, and values still waiting for a
// third.
struct Model {
  std::vector<ModelSite> sites;
  std::size_t dropped_groups = 0;
  std::size_t left_over = 0;  // values of an incomplete last group
};

// Values collect in three buffers, and a group is judged only when the third is filled. fgets
// takes at most 255 bytes at a time, so a line of 300 bytes gives two values, of 255 and 45 bytes.
Model ReadWithStream(std::string_view bytes) {
  Model model;
  if (bytes.empty()) return model;
  std::FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  FUZZ_CHECK(file != nullptr);
  char buffer[3][256];
  int place = 0;
  while (!std::feof(file)) {
    // A text that ends in a newline reaches this once more: the end is noticed only by a read that
    // gets nothing, and the loop condition then stops.
    if (std::fgets(buffer[place], sizeof buffer[place], file) == nullptr) continue;
    // The value ends at the first tab, and whatever follows on the line is lost. strcspn also
    // stops at a NUL byte, so an embedded one ends the value too.
    buffer[place][std::strcspn(buffer[place], "\t\n\r")] = '\0';
    // An empty value leaves place as it is, so the next read reuses the same buffer and blank
    // lines never shift a group.
    if (buffer[place][0] == '\0') continue;
    place = (place + 1) % 3;
    if (place != 0) continue;
    const std::string_view limit(buffer[2]);
    // A limit that reads as the sentinel itself is refused like one that is no number at all.
    if (std::strlen(buffer[0]) <= 39 && std::strlen(buffer[1]) <= 255 && limit.size() <= 15 &&
        tarnovelle::ParseWholeNumber(limit, tarnovelle::kNotWholeSentinel) !=
            tarnovelle::kNotWholeSentinel) {
      model.sites.push_back({buffer[0], buffer[1], std::string(limit)});
    } else {
      ++model.dropped_groups;
    }
  }
  std::fclose(file);
  // Here place is 0, 1 or 2: the number of values held by a group that never got its third.
  model.left_over = static_cast<std::size_t>(place);
  return model;
}

bool IsValue(const settings::SiteListValue& value, std::size_t lines) {
  return !value.text.empty() &&
         value.text.find_first_of(std::string_view("\t\n\r\0", 4)) == std::string::npos &&
         value.line >= 1 && value.line <= lines;
}

// A field filled to its full width has no terminator, so the length is bounded by the width.
std::string FieldText(const std::uint8_t* field, std::size_t width) {
  const auto* begin = reinterpret_cast<const char*>(field);
  return std::string(begin, strnlen(begin, width));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const settings::SiteListImport import = settings::ParseSiteList(bytes);

  // A UTF-8 file's byte-order mark only names its encoding; the stream would have read it as
  // text of the first line.
  FUZZ_CHECK(
      import.byte_order_mark_skipped ==
      (import.encoding == settings::SiteListEncoding::kUtf8 && bytes.starts_with("\xEF\xBB\xBF")));
  if (import.byte_order_mark_skipped) bytes.remove_prefix(3);
  // Judged on the whole input, because bytes may already have lost its mark.
  FUZZ_CHECK(
      (import.encoding == settings::SiteListEncoding::kUtf8) ==
      tarnovelle::IsNonAsciiUtf8(std::string_view(reinterpret_cast<const char*>(data), size)));

  const Model model = ReadWithStream(bytes);
  FUZZ_CHECK(import.sites.size() == model.sites.size());
  for (std::size_t i = 0; i < model.sites.size(); ++i) {
    FUZZ_CHECK(import.sites[i].name.text == model.sites[i].name);
    FUZZ_CHECK(import.sites[i].hosts.text == model.sites[i].hosts);
    FUZZ_CHECK(import.sites[i].limit.text == model.sites[i].limit);
  }
  const bool incomplete =
      !import.dropped.empty() &&
      import.dropped.back().reason == settings::SiteListDropReason::kIncompleteGroup;
  FUZZ_CHECK(import.dropped.size() == model.dropped_groups + (incomplete ? 1 : 0));
  FUZZ_CHECK(incomplete == (model.left_over != 0));
  if (incomplete) FUZZ_CHECK(import.dropped.back().values.size() == model.left_over);

  const std::size_t lines =
      static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1;
  std::size_t last_line = 1;
  for (const settings::ImportedSite& site : import.sites) {
    FUZZ_CHECK(site.name.text.size() <= settings::kImportNameMaxBytes);
    FUZZ_CHECK(site.hosts.text.size() <= settings::kImportHostsMaxBytes);
    FUZZ_CHECK(site.limit.text.size() <= settings::kImportLimitMaxBytes);
    FUZZ_CHECK(tarnovelle::IsWholeNumber(site.limit.text));
    for (const auto* value : {&site.name, &site.hosts, &site.limit}) {
      FUZZ_CHECK(IsValue(*value, lines));
      // Equal line numbers are allowed, since one overlong line can supply several values; going
      // backwards is not.
      FUZZ_CHECK(value->line >= last_line);
      last_line = value->line;
    }
  }
  for (const settings::DroppedSiteGroup& group : import.dropped) {
    FUZZ_CHECK(
        group.values.size() ==
        (group.reason == settings::SiteListDropReason::kIncompleteGroup ? model.left_over : 3));
    for (const auto& value : group.values) FUZZ_CHECK(IsValue(value, lines));
  }

  // Stored through the dialog's rows, a file's sites come back byte for byte where the file is
  // CP936, and always within their fields.
  const std::vector<settings::SiteRow> rows = settings::ToSiteRows(import);
  FUZZ_CHECK(rows.size() == import.sites.size());
  static settings::RuleTable table;
  // The static table outlives a run, so it is cleared here to keep rows of an earlier input out of
  // this one.
  table = settings::RuleTable{};
  settings::StoreSiteRows(rows, table);
  const std::size_t stored = std::min(rows.size(), settings::kMaxSites);
  FUZZ_CHECK(table.site_count == stored);
  for (std::size_t i = 0; i < stored; ++i) {
    const settings::SiteRule& rule = table.sites[i];
    const auto limit =
        static_cast<std::uint32_t>(tarnovelle::ParseWholeNumber(import.sites[i].limit.text, 0));
    // The shift wraps at 32 bits: 5 is stored as 5120, -1 as 0xFFFFFC00, and $400000 as 0.
    FUZZ_CHECK(rule.limit == static_cast<std::uint32_t>(limit << 10));
    const std::string name = FieldText(rule.name, sizeof rule.name);
    const std::string hosts = FieldText(rule.hosts, sizeof rule.hosts);
    if (import.encoding == settings::SiteListEncoding::kCp936) {
      FUZZ_CHECK(name == import.sites[i].name.text);
      FUZZ_CHECK(hosts == import.sites[i].hosts.text);
    } else {
      // Converted text may be cut to fit its field, so what is stored need only be a beginning of
      // the full conversion.
      FUZZ_CHECK(tarnovelle::Utf8ToCp936(import.sites[i].name.text).starts_with(name));
      FUZZ_CHECK(tarnovelle::Utf8ToCp936(import.sites[i].hosts.text).starts_with(hosts));
    }
  }
  const auto back = settings::SiteRowsOf(table);
  FUZZ_CHECK(back.size() == stored);
  for (std::size_t i = 0; i < stored; ++i) {
    // This holds for either encoding, even where the stored bytes were cut or never formed proper
    // characters.
    FUZZ_CHECK(tarnovelle::IsValidUtf8(back[i].name.utf8));
    FUZZ_CHECK(tarnovelle::IsValidUtf8(back[i].hosts.utf8));
    if (import.encoding == settings::SiteListEncoding::kCp936) {
      FUZZ_CHECK(back[i].name.ToCp936(settings::kSiteNameWidth) == import.sites[i].name.text);
    }
  }
  return 0;
}
