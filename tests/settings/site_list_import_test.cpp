/*
 * Checks the import of a plain text site list, from its bytes to stored rules. ParseSiteList
 * settles the encoding, skips empty lines and takes the other values three at a time as name,
 * hosts and limit. A group that fails a test is dropped with a reason, and reading goes on with
 * the next value, so a missing or split line puts later groups out of step. ToSiteRows and
 * StoreSiteRows then bring the accepted groups into the table.
 */
#include "settings/site_list_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "settings/rule_table.h"

namespace tarnovelle::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

using Reason = SiteListDropReason;

// Keeps the limit as text, since the import passes it on as written: "$96" and "  150" must come
// out unchanged. The comparison operator is what the gmock matchers use.
struct Row {
  std::string name, hosts, limit;
  bool operator==(const Row&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in Row's namespace. Without it
// a failed match would not show readable rows.
void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.name << " | " << row.hosts << " | " << row.limit << "}";
}

std::vector<Row> RowsOf(const SiteListImport& import) {
  std::vector<Row> rows;
  for (const ImportedSite& s : import.sites)
    rows.push_back({s.name.text, s.hosts.text, s.limit.text});
  return rows;
}

std::vector<Reason> ReasonsOf(const SiteListImport& import) {
  std::vector<Reason> reasons;
  for (const DroppedSiteGroup& g : import.dropped) reasons.push_back(g.reason);
  return reasons;
}

const std::string k300(300, 'h');
// 255 bytes is the longest line taken in one piece. The 300 bytes of k300 therefore arrive as two
// values, of 255 and 45 bytes.
const std::string k255(255, 'h');

// One file with the rows it should yield and the reasons for its dropped groups, both in file
// order.
struct Case {
  const char* what;
  std::string file;
  std::vector<Row> rows;
  std::vector<Reason> dropped;
};

class SiteListCases : public ::testing::TestWithParam<Case> {};

TEST_P(SiteListCases, AcceptsAndDropsGroups) {
  const Case& c = GetParam();
  const SiteListImport import = ParseSiteList(c.file);
  EXPECT_THAT(RowsOf(import), ElementsAreArray(c.rows));
  EXPECT_THAT(ReasonsOf(import), ElementsAreArray(c.dropped));
  // The case files are plain ASCII, which is reported as CP936. A case with UTF-8 text would fail
  // here and needs a test of its own.
  EXPECT_EQ(import.encoding, SiteListEncoding::kCp936);
}

// The cases pin the longest accepted values: 39 bytes for a name, 15 for a limit, 255 for a line.
// A longer name or limit drops its group, while a longer line runs on as the next value. The NUL
// case passes its length of 12, as the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, SiteListCases,
    ::testing::Values(
        Case{"three groups in file order",
             "a\na.com\n1\nb\nb.com;c.com\n2\nc\nc.net\n3\n",
             {{"a", "a.com", "1"}, {"b", "b.com;c.com", "2"}, {"c", "c.net", "3"}},
             {}},
        Case{"blank lines before, between and inside groups",
             "\n\na\n\na.com\n\n\n1\n\nb\nb.com\n\n2\n\n",
             {{"a", "a.com", "1"}, {"b", "b.com", "2"}},
             {}},
        Case{"a line of blanks is a value", "a\n   \n1\n", {{"a", "   ", "1"}}, {}},
        Case{"a 40-byte name drops its group only",
             std::string(40, 'n') + "\na.com\n1\n" + std::string(39, 'm') + "\nb.com\n2\n",
             {{std::string(39, 'm'), "b.com", "2"}},
             {Reason::kNameTooLong}},
        Case{"a TAB starts a remark, and a line starting with one is empty",
             "site\tmy remark\n\tjust a remark\nhost.com\t;x\n150\tKB/s\n",
             {{"site", "host.com", "150"}},
             {}},
        Case{"leading blanks are kept in the limit, a trailing blank drops the group",
             "a\na.com\n  150\nb\nb.com\n150 \nc\nc.com\n150\n",
             {{"a", "a.com", "  150"}, {"c", "c.com", "150"}},
             {Reason::kLimitNotWhole}},
        Case{"the sentinel is not a whole number",
             "a\na.com\n1999999\nb\nb.com\n1999998\n",
             {{"b", "b.com", "1999998"}},
             {Reason::kLimitNotWhole}},
        Case{"hexadecimal and negative limits stay text",
             "a\na.com\n$96\nb\nb.com\n0x96\nc\nc.com\n-5\n",
             {{"a", "a.com", "$96"}, {"b", "b.com", "0x96"}, {"c", "c.com", "-5"}},
             {}},
        Case{"a 16-byte limit drops its group whatever its value",
             "a\na.com\n0000000000000150\nb\nb.com\n000000000000150\n",
             {{"b", "b.com", "000000000000150"}},
             {Reason::kLimitTooLong}},
        Case{"a 300-byte host list puts the later groups out of step",
             "a\n" + k300 + "\n1\nb\nb.com\n2\nc\nc.com\n3\n",
             // (a, 255 h, 45 h) fails on its limit; then (1, b, b.com) on its limit; then
             // (2, c, c.com) likewise; 3 is left over.
             {},
             {Reason::kLimitTooLong, Reason::kLimitNotWhole, Reason::kLimitNotWhole,
              Reason::kIncompleteGroup}},
        Case{"a 255-byte host list fits exactly", "a\n" + k255 + "\n1\n", {{"a", k255, "1"}}, {}},
        Case{"a missing host-list line",
             "a\n1\nb\nb.com\n2\nc\nc.com\n3\n",
             // (a, 1, b) drops; (b.com, 2, c) drops; (c.com, 3) is left over.
             {},
             {Reason::kLimitNotWhole, Reason::kLimitNotWhole, Reason::kIncompleteGroup}},
        Case{"out of step, a group can still meet a number",
             "a\n1\nb\nb.com\n2\n7\n",
             {{"b.com", "2", "7"}},
             {Reason::kLimitNotWhole}},
        Case{"seven lines make two rows",
             "a\na.com\n1\nb\nb.com\n2\nc\n",
             {{"a", "a.com", "1"}, {"b", "b.com", "2"}},
             {Reason::kIncompleteGroup}},
        Case{"an empty file", "", {}, {}},
        Case{"a final line without a line break", "a\na.com\n150", {{"a", "a.com", "150"}}, {}},
        Case{"CR LF line ends", "a\r\na.com\r\n150\r\n", {{"a", "a.com", "150"}}, {}},
        Case{"a NUL ends a value", std::string("a\0b\na.com\n1\n", 12), {{"a", "a.com", "1"}}, {}},
        Case{"a line of 255 bytes and one more",
             // The 256th byte becomes a line of its own and takes the limit's place.
             "a\n" + k255 + "7\n8\n",
             {{"a", k255, "7"}},
             {Reason::kIncompleteGroup}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      // gtest does not accept blanks or punctuation in test names, so they become underscores.
      // Names must also be unique: two descriptions that differ only in punctuation would collide.
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

TEST(SiteListImport, ReportsWhereADroppedGroupStood) {
  const SiteListImport import =
      ParseSiteList("a\na.com\n1\n\n" + std::string(40, 'n') + "\nb\nx\n");
  ASSERT_EQ(import.dropped.size(), 1u);
  // The limit "x" is bad as well, but a group carries one reason, and here the name decides.
  EXPECT_EQ(import.dropped[0].reason, Reason::kNameTooLong);
  ASSERT_EQ(import.dropped[0].values.size(), 3u);
  EXPECT_EQ(import.dropped[0].values[0].line, 5u);
  EXPECT_EQ(import.dropped[0].values[2].line, 7u);
  EXPECT_EQ(import.sites[0].limit.line, 3u);
  EXPECT_FALSE(DropReasonText(Reason::kNameTooLong).empty());
}

TEST(SiteListImport, ReadsAUtf8FileAsUtf8AndTestsItsBytes) {
  // 13 Chinese characters are 39 UTF-8 bytes; 14 are 42.
  const std::string name13 = "一二三四五六七八九十一二三";
  // 14 * 3 = 42 bytes is too long, although the same name would take only 28 bytes in CP936. The
  // test is on the bytes of the file, not on those stored later.
  const std::string name14 = name13 + "四";
  const SiteListImport import =
      ParseSiteList(name13 + "\na.com\n150\n" + name14 + "\nb.com\n1\n站点\nc.com\n2\n");
  EXPECT_EQ(import.encoding, SiteListEncoding::kUtf8);
  EXPECT_THAT(RowsOf(import), ElementsAre(Row{name13, "a.com", "150"}, Row{"站点", "c.com", "2"}));
  EXPECT_THAT(ReasonsOf(import), ElementsAre(Reason::kNameTooLong));

  RuleTable table{};
  // The dropped group leaves no gap, so the third group of the file becomes site 1. Its name is
  // stored in CP936, two bytes for each character.
  StoreSiteRows(ToSiteRows(import), table);
  EXPECT_EQ(table.site_count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.sites[1].name)), "\xD5\xBE\xB5\xE3");
  EXPECT_EQ(table.sites[0].limit, 150u * 1024);
}

TEST(SiteListImport, SkipsAUtf8ByteOrderMark) {
  const SiteListImport import = ParseSiteList("\xEF\xBB\xBF站点\na.com\n1\n");
  EXPECT_TRUE(import.byte_order_mark_skipped);
  // If the mark were kept, its three bytes would be part of the first name.
  EXPECT_THAT(RowsOf(import), ElementsAre(Row{"站点", "a.com", "1"}));
}

TEST(SiteListImport, KeepsTheBytesOfACp936File) {
  // "站点" in CP936, then a pair that no character has (kept as it stood).
  const std::string name = "\xD5\xBE\xB5\xE3\x81\x20";
  const SiteListImport import = ParseSiteList(name + "\na.com\n$96\n");
  // 0xB5 cannot start a UTF-8 sequence, so the name rules out UTF-8.
  ASSERT_EQ(import.encoding, SiteListEncoding::kCp936);
  const std::vector<SiteRow> rows = ToSiteRows(import);
  ASSERT_EQ(rows.size(), 1u);
  // The two characters take six bytes in UTF-8. What the unknown pair is shown as is left open.
  EXPECT_EQ(rows[0].name.utf8.substr(0, 6), "站点");

  RuleTable table{};
  StoreSiteRows(rows, table);
  // The row was not edited, so the pair 81 20 is stored as it was read instead of as a question
  // mark.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.sites[0].name)), name);
  // $96 is hexadecimal for 150.
  EXPECT_EQ(table.sites[0].limit, 150u * 1024);
}

TEST(SiteListImport, StoresANegativeLimitShifted) {
  RuleTable table{};
  StoreSiteRows(ToSiteRows(ParseSiteList("a\na.com\n-5\n")), table);
  // -5 * 1024 is -5120, which as an unsigned 32-bit number is 0xFFFFEC00.
  EXPECT_EQ(table.sites[0].limit, 0xFFFFEC00u);
}

}  // namespace
}  // namespace tarnovelle::settings
