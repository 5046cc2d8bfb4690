// The site list file: three lines to a site (name, host list, limit in KB/s). The parser takes the
// file's bytes and gives the sites it accepts and the groups it drops, with why, so that the
// rules dialog and the headless tool read a file alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/rule_edits.h"

namespace tarnovelle::settings {

// A line is read in pieces of this many bytes at most; a longer line counts as several lines.
inline constexpr std::size_t kSiteListPieceBytes = 255;
inline constexpr std::size_t kImportNameMaxBytes = 39;
inline constexpr std::size_t kImportHostsMaxBytes = 255;
inline constexpr std::size_t kImportLimitMaxBytes = 15;

// Files written on Windows hold CP936; a file that is valid UTF-8 with some non-ASCII text in it
// was written by a UTF-8 editor and is read as such.
enum class SiteListEncoding { kCp936, kUtf8 };

// One non-empty value: the bytes of a line piece up to its first TAB, CR, LF or NUL.
struct SiteListValue {
  std::string text;      // the file's bytes, not converted
  std::size_t line = 0;  // 1-based line of the file the piece belongs to
};

struct ImportedSite {
  SiteListValue name;
  SiteListValue hosts;
  SiteListValue limit;  // as it stood: leading blanks, sign and hexadecimal form included
};

enum class SiteListDropReason {
  kNameTooLong,      // more than 39 bytes
  kHostsTooLong,     // more than 255 bytes
  kLimitTooLong,     // more than 15 bytes
  kLimitNotWhole,    // not a whole number, or 1999999
  kIncompleteGroup,  // one or two values left at the end of the file
};

struct DroppedSiteGroup {
  SiteListDropReason reason;
  std::vector<SiteListValue> values;  // three, or fewer for an incomplete group
};

struct SiteListImport {
  SiteListEncoding encoding = SiteListEncoding::kCp936;
  bool byte_order_mark_skipped = false;   // a UTF-8 mark in front of the first line
  std::vector<ImportedSite> sites;        // in file order
  std::vector<DroppedSiteGroup> dropped;  // in file order
};

// Length tests are made on the file's raw bytes.
SiteListImport ParseSiteList(std::string_view file_bytes);

// A short English phrase for the headless tool's report.
std::string_view DropReasonText(SiteListDropReason reason);

// The row an accepted site makes in the rules dialog. Texts of a CP936 file keep their bytes.
SiteRow ToSiteRow(const ImportedSite& site, SiteListEncoding encoding);
std::vector<SiteRow> ToSiteRows(const SiteListImport& import);

}  // namespace tarnovelle::settings
