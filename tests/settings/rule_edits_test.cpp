/*
 * Checks the conversions between the fixed-width rule and option records and the texts that an
 * editor shows. Reading a table gives rows of UTF-8 text and decimal kilobytes; storing encodes
 * the text as CP936, cuts it to the field width and multiplies limits by 1024. Separate checks
 * return a message, or nothing when the input is accepted. CheckRuleNumbers runs before
 * StoreRuleNumbers here, because it also fills in empty edits.
 */
#include "settings/rule_edits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text_field.h"
#include "settings/option_edits.h"
#include "settings/option_record.h"

namespace tarnovelle::settings {
namespace {

// Takes the full width instead of stopping at a NUL, so padding is compared too and a field
// without a terminator is not read past its end.
std::string FieldBytes(const std::uint8_t* field, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(field), width);
}

TEST(RowText, AnUneditedRowGoesBackByteForByteEvenWhenItIsNoValidCp936) {
  // A lead byte with no trail byte, and a pair with no character: both read as U+FFFD.
  const std::string bytes = "\xD5\xBE\x81\x20\xFE";
  RowText text = RowText::FromCp936(bytes);
  // Encoding the shown text again could not bring back 0x81 and 0xFE, since U+FFFD does not tell
  // which byte it replaced. An unedited row therefore has to return the bytes it was made from.
  EXPECT_EQ(text.ToCp936(40), bytes);

  text.utf8 += "x";  // edited: the shown text is what is stored
  // D5 BE is a valid character and survives; each U+FFFD turns into a question mark, and the space
  // between them stays.
  EXPECT_EQ(text.ToCp936(40), "\xD5\xBE? ?x");
}

TEST(RowText, ACutNeverSplitsADoubleByteCharacter) {
  // "a" and 20 Chinese characters are 41 CP936 bytes; 40 would end inside the last character.
  std::string utf8 = "a";
  for (int i = 0; i < 20; ++i) utf8 += "站";
  // 1 + 19 * 2 = 39: the twentieth character needs two bytes and only one is left, so it is
  // dropped whole. Without the "a", 20 * 2 = 40 fits exactly.
  EXPECT_EQ(RowText::FromUtf8(utf8).ToCp936(40).size(), 39u);
  EXPECT_EQ(RowText::FromUtf8(utf8.substr(1)).ToCp936(40).size(), 40u);
}

// Stores the count as asked, even past the array, but fills no more than kMaxSites entries. That
// is how a damaged count is made without writing out of bounds.
RuleTable TableWithSites(std::size_t count) {
  RuleTable table{};
  table.site_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < std::min(count, kMaxSites); ++i) {
    WriteTextField(table.sites[i].name, "site" + std::to_string(i));
    WriteTextField(table.sites[i].hosts, "h" + std::to_string(i) + ".com");
    table.sites[i].limit = static_cast<std::uint32_t>(i) * 1024;
  }
  return table;
}

TEST(SiteRows, ShowKilobytesAndStoreTimes1024) {
  RuleTable table = TableWithSites(2);
  table.sites[1].limit = 1500;  // not a whole KB/s: shown as 1, stored back as 1024
  std::vector<SiteRow> rows = SiteRowsOf(table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].name.utf8, "site1");
  EXPECT_EQ(rows[1].hosts.utf8, "h1.com");
  EXPECT_EQ(rows[1].limit, "1");
  rows[0].limit = "007";
  // "007" is read as decimal 7 and gives 7168. Site 1 loses its odd 476 bytes: 1500 / 1024 is 1,
  // and 1 * 1024 is 1024.
  StoreSiteRows(rows, table);
  EXPECT_EQ(table.sites[0].limit, 7u * 1024);
  EXPECT_EQ(table.sites[1].limit, 1024u);
}

TEST(SiteRows, ADamagedCountReadsNoFurtherThanTheArray) {
  EXPECT_EQ(SiteRowsOf(TableWithSites(5000)).size(), kMaxSites);
  RuleTable table{};
  // One more than the 20 entries the array holds.
  table.content_type_count = 21;
  EXPECT_EQ(FileTypeRowsOf(table).size(), kMaxContentTypes);
}

TEST(SiteRows, StoringKeepsTheFirst100AndLeavesEntriesBehindTheCount) {
  RuleTable table = TableWithSites(5);
  std::vector<SiteRow> rows = SiteRowsOf(table);
  rows.resize(2);
  StoreSiteRows(rows, table);
  // Only the count shrinks; entries 2 to 4 are neither cleared nor moved.
  EXPECT_EQ(table.site_count, 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(table.sites[4].name), "site4");

  std::vector<SiteRow> many(120, SiteRow{RowText::FromUtf8("n"), RowText::FromUtf8("h"), "1"});
  StoreSiteRows(many, table);
  EXPECT_EQ(table.site_count, 100u);

  std::vector<FileTypeRow> types(21, FileTypeRow{RowText::FromUtf8("text/html"), "2"});
  StoreFileTypeRows(types, table);
  EXPECT_EQ(table.content_type_count, 20u);
  EXPECT_EQ(table.content_types[19].limit, 2048u);
}

TEST(SiteRows, FullWidthTextsHaveNoTerminatorAndShorterOnesArePadded) {
  RuleTable table{};
  std::memset(table.sites[0].name, 'x', sizeof table.sites[0].name);
  const std::string name40(40, 'n');
  const std::string hosts256(256, 'h');
  const std::string type80(80, 't');
  StoreSiteRows(std::vector<SiteRow>{{RowText::FromUtf8(name40), RowText::FromUtf8(hosts256), "1"},
                                     {RowText::FromUtf8("ab"), RowText::FromUtf8("c"), "1"}},
                table);
  StoreFileTypeRows(std::vector<FileTypeRow>{{RowText::FromUtf8(type80 + "more"), "1"}}, table);
  EXPECT_EQ(FieldBytes(table.sites[0].name, 40), name40);
  EXPECT_EQ(FieldBytes(table.sites[0].hosts, 256), hosts256);
  // The 84-byte text is cut to the 80 bytes of the field.
  EXPECT_EQ(FieldBytes(table.content_types[0].content_type, 80), type80);
  EXPECT_EQ(FieldBytes(table.sites[1].name, 40), "ab" + std::string(38, '\0'));
  // The host list follows the name in the entry, so reading a full-width name must stop at 40
  // bytes by itself.
  EXPECT_EQ(SiteRowsOf(table)[0].name.utf8, name40);
}

TEST(EditorChecks, EmptyFieldsComeBeforeTheNumber) {
  struct Case {
    const char* name;
    const char* hosts;
    const char* limit;
    std::optional<std::string_view> message;
  };
  const Case site_cases[] = {
      {"", "a.com", "12a", kFieldEmptyMessage},  // the empty name decides, not the bad number
      {"n", "", "1", kFieldEmptyMessage},
      {"n", "a.com", "", kFieldEmptyMessage},
      {" ", " ", "0", std::nullopt},  // blanks are not empty; 0 means no limit
      {"n", "a.com", "12a", kRateNotWholeMessage},
      {"n", "a.com", "1999999", kRateNotWholeMessage},
      {"n", "a.com", "007", std::nullopt},
  };
  for (const Case& c : site_cases) {
    EXPECT_EQ(CheckSiteFields(c.name, c.hosts, c.limit), c.message)
        << c.name << "|" << c.hosts << "|" << c.limit;
  }
  EXPECT_EQ(CheckFileTypeFields("", ""), kFieldEmptyMessage);
  EXPECT_EQ(CheckFileTypeFields("", "x"), kFieldEmptyMessage);
  EXPECT_EQ(CheckFileTypeFields("text/html", "x"), kRateNotWholeMessage);
  EXPECT_EQ(CheckFileTypeFields("my/type", "5"), std::nullopt);
}

TEST(RuleNumbersCheck, EmptyEditsBecomeZeroEvenWhenALaterOneFails) {
  RuleNumbers numbers{"", "12a", "", "", "", false};
  EXPECT_FALSE(CheckRuleNumbers(numbers));
  // The check writes "0" into empty edits of its argument. The bad second edit makes it return
  // false, yet the empty edits after it are filled in as well.
  EXPECT_EQ(numbers.file_length_threshold, "0");
  EXPECT_EQ(numbers.large_file_limit, "12a");
  EXPECT_EQ(numbers.per_ip_limit, "0");
  EXPECT_EQ(numbers.dynamic_threshold, "0");

  numbers.large_file_limit = "-1";
  EXPECT_TRUE(CheckRuleNumbers(numbers));
  numbers.dynamic_threshold = "1999999";
  EXPECT_FALSE(CheckRuleNumbers(numbers));
}

TEST(RuleNumbersCheck, ThresholdIsPlainBytesAndLimitsAreShifted) {
  RuleTable table{};
  RuleNumbers numbers{"1500", "2", "-1", "350", "$10", true};
  // The threshold is stored as typed, while the limits and the dynamic threshold are shifted by
  // ten bits: 2 gives 2048, 350 gives 358400, and $10 is hexadecimal 16, giving 16384. A limit of
  // -1 wraps to 0xFFFFFC00.
  ASSERT_TRUE(CheckRuleNumbers(numbers));
  StoreRuleNumbers(numbers, table);
  EXPECT_EQ(table.file_length_threshold, 1500u);
  EXPECT_EQ(table.large_file_limit, 2048u);
  EXPECT_EQ(table.per_ip_limit, 0xFFFFFC00u);
  EXPECT_EQ(table.unknown_host_limit, 358400u);
  EXPECT_EQ(table.dynamic_threshold, 16u * 1024);
  EXPECT_EQ(table.dynamic_enabled, 1u);

  const RuleNumbers shown = RuleNumbersOf(table);
  EXPECT_EQ(shown.file_length_threshold, "1500");
  // The stored limit is read as unsigned: 0xFFFFFC00 / 1024 is 4194303, so a typed -1 does not
  // come back as -1.
  EXPECT_EQ(shown.per_ip_limit, "4194303");
  EXPECT_TRUE(shown.dynamic_enabled);
  table.dynamic_enabled = 7;  // any value but 0 shows checked
  EXPECT_TRUE(RuleNumbersOf(table).dynamic_enabled);
}

TEST(OptionFieldsCopy, PortKeepsItsLow16BitsInNetworkOrder) {
  OptionRecord record{};
  record.reserved = 0x5A;
  SetServerPortHostOrder(record, 80);
  const OptionFields shown = OptionFieldsOf(record);
  EXPECT_EQ(shown.server_port, "80");
  EXPECT_FALSE(shown.autorun || shown.always_on_top || shown.start_minimized);

  // 70000 is 0x11170; its low 16 bits are 0x1170, stored as 0x11, 0x70. In the same way -1 becomes
  // 0xFFFF.
  const struct {
    const char* text;
    std::uint8_t high, low;
  } ports[] = {{"8080", 0x1F, 0x90}, {"70000", 0x11, 0x70}, {"0", 0, 0}, {"-1", 0xFF, 0xFF}};
  for (const auto& port : ports) {
    StoreOptionFields(OptionFields{true, false, true, port.text}, record);
    EXPECT_EQ(record.server_port[0], port.high) << port.text;
    EXPECT_EQ(record.server_port[1], port.low) << port.text;
  }
  // The record still holds the last pass of the loop, port -1, which is why the port reads back as
  // 65535 below.
  EXPECT_EQ(record.autorun, 1);
  EXPECT_EQ(record.always_on_top, 0);
  EXPECT_EQ(record.start_minimized, 1);
  EXPECT_EQ(record.reserved, 0x5A);
  EXPECT_EQ(OptionFieldsOf(record).server_port, "65535");
}

TEST(OptionFieldsCopy, PortCheck) {
  EXPECT_EQ(CheckServerPort(""), kPortEmptyMessage);
  EXPECT_EQ(CheckServerPort("1999999"), kPortNotWholeMessage);
  // 2147483648 is one more than a signed 32-bit number can hold. 70000 passes, because the check
  // does not test the port range; storing cuts the number to 16 bits.
  EXPECT_EQ(CheckServerPort("2147483648"), kPortNotWholeMessage);
  EXPECT_EQ(CheckServerPort("70000"), std::nullopt);
  EXPECT_EQ(CheckServerPort("0"), std::nullopt);
}

}  // namespace
}  // namespace tarnovelle::settings
