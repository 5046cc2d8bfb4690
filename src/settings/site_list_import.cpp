/*
 * Splits a site list into pieces, takes one value from each, and gathers every three values into a
 * site or a dropped group with its reason. The encoding is settled once, before splitting, and
 * later decides how ToSiteRow wraps the texts. Values stay raw bytes through parsing; conversion
 * waits until rows are made.
 */
#include "settings/site_list_import.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/code_page.h"
#include "common/whole_number.h"

namespace tarnovelle::settings {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The value of a piece ends at its first TAB, LF, CR or NUL; what follows a TAB is a remark.
std::string_view ValueOf(std::string_view piece) {
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  constexpr std::string_view kEnds("\t\n\r\0", 4);
  // With no end found, npos is cut to the piece's size and the whole piece is the value.
  return piece.substr(0, std::min(piece.find_first_of(kEnds), piece.size()));
}

std::optional<SiteListDropReason> TestGroup(const std::array<SiteListValue, 3>& group) {
  // The first failing test gives the only reason reported, so an overlong limit is never parsed as
  // a number.
  if (group[0].text.size() > kImportNameMaxBytes) return SiteListDropReason::kNameTooLong;
  if (group[1].text.size() > kImportHostsMaxBytes) return SiteListDropReason::kHostsTooLong;
  if (group[2].text.size() > kImportLimitMaxBytes) return SiteListDropReason::kLimitTooLong;
  if (!IsWholeNumber(group[2].text)) return SiteListDropReason::kLimitNotWhole;
  return std::nullopt;
}

}  // namespace

SiteListImport ParseSiteList(std::string_view bytes) {
  SiteListImport result;
  if (IsNonAsciiUtf8(bytes)) {
    result.encoding = SiteListEncoding::kUtf8;
    // In a UTF-8 file the mark only names the encoding; kept, it would lead the first site name.
    if (bytes.starts_with(kUtf8ByteOrderMark)) {
      bytes.remove_prefix(kUtf8ByteOrderMark.size());
      result.byte_order_mark_skipped = true;
    }
  }

  std::array<SiteListValue, 3> group;
  std::size_t place = 0;
  std::size_t line = 1;
  while (!bytes.empty()) {
    // One read: at most a piece's worth of bytes, stopping after a LF, which belongs to it.
    std::size_t length = std::min(bytes.size(), kSiteListPieceBytes);
    const std::size_t lf = bytes.substr(0, length).find('\n');
    // A line of 300 bytes plus LF gives pieces of 255 and 46 bytes, thus two values; one of
    // exactly 255 bytes leaves a lone LF, which is skipped as empty.
    if (lf != std::string_view::npos) length = lf + 1;
    const std::string_view piece = bytes.substr(0, length);
    bytes.remove_prefix(length);
    // Taken before the increment, since the LF ends the line that this piece belongs to.
    const std::size_t piece_line = line;
    if (piece.back() == '\n') ++line;

    const std::string_view value = ValueOf(piece);
    if (value.empty()) continue;  // does not count towards a group
    group[place] = SiteListValue{std::string(value), piece_line};
    place = (place + 1) % 3;
    if (place != 0) continue;

    // A rejected group has still used up its three values, so the next group starts at the right
    // place.
    if (const auto reason = TestGroup(group)) {
      result.dropped.push_back(DroppedSiteGroup{*reason, {group.begin(), group.end()}});
    } else {
      result.sites.push_back(ImportedSite{group[0], group[1], group[2]});
    }
  }
  // Only the first place entries are copied, as the rest may be left from the previous group: four
  // values give one full group and a remainder of one.
  if (place != 0) {
    result.dropped.push_back(
        DroppedSiteGroup{SiteListDropReason::kIncompleteGroup,
                         {group.begin(), group.begin() + static_cast<std::ptrdiff_t>(place)}});
  }
  return result;
}

std::string_view DropReasonText(SiteListDropReason reason) {
  switch (reason) {
    case SiteListDropReason::kNameTooLong:
      return "site name longer than 39 bytes";
    case SiteListDropReason::kHostsTooLong:
      return "host list longer than 255 bytes";
    case SiteListDropReason::kLimitTooLong:
      return "limit longer than 15 bytes";
    case SiteListDropReason::kLimitNotWhole:
      return "limit is not a whole number";
    case SiteListDropReason::kIncompleteGroup:
      return "incomplete group at the end of the file";
  }
  return "unknown";
}

SiteRow ToSiteRow(const ImportedSite& site, SiteListEncoding encoding) {
  // The choice matters on storing: a CP936 text can return its own bytes, while a UTF-8 text has
  // to be converted.
  const auto text = [encoding](const SiteListValue& value) {
    return encoding == SiteListEncoding::kCp936 ? RowText::FromCp936(value.text)
                                                : RowText::FromUtf8(value.text);
  };
  return SiteRow{text(site.name), text(site.hosts), site.limit.text};
}

std::vector<SiteRow> ToSiteRows(const SiteListImport& import) {
  std::vector<SiteRow> rows;
  rows.reserve(import.sites.size());
  for (const ImportedSite& site : import.sites) rows.push_back(ToSiteRow(site, import.encoding));
  return rows;
}

}  // namespace tarnovelle::settings
