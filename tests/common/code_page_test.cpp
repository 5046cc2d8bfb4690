#include "common/code_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/text_field.h"

namespace tarnovelle {
namespace {

const std::string kSiteUtf8 = "站点";
const std::string kSiteCp936 = "\xD5\xBE\xB5\xE3";

TEST(CodePage, DefaultSiteNameRoundTrips) {
  const std::string name = kSiteUtf8 + "example.com";
  const std::string bytes = Utf8ToCp936(name);
  EXPECT_EQ(bytes, kSiteCp936 + "example.com");
  EXPECT_EQ(Cp936ToUtf8(bytes), name);
}

TEST(CodePage, FullFortyByteNameWithoutTerminatorRoundTrips) {
  // 20 double-byte characters fill a site name field exactly; the host list follows directly.
  std::string utf8;
  for (int i = 0; i < 10; ++i) utf8 += kSiteUtf8;
  struct {
    std::uint8_t name[40];
    std::uint8_t hosts[8];
  } site{};
  WriteTextField(site.name, Utf8ToCp936(utf8));
  WriteTextField(site.hosts, "a.com");
  ASSERT_NE(site.name[39], 0);
  const std::string_view stored = ReadTextField(site.name);
  EXPECT_EQ(stored.size(), 40u);
  EXPECT_EQ(Cp936ToUtf8(stored), utf8);
  EXPECT_EQ(Utf8ToCp936(Cp936ToUtf8(stored)), stored);
}

TEST(CodePage, EuroSignIsByte80) {
  EXPECT_EQ(Utf8ToCp936("€"), "\x80");
  EXPECT_EQ(Cp936ToUtf8("\x80"), "€");
}

TEST(CodePage, UndecodableBytesBecomeReplacementCharacters) {
  const std::string kBad = "\xEF\xBF\xBD";
  EXPECT_EQ(Cp936ToUtf8("a\xFF"
                        "b"),
            "a" + kBad + "b");
  EXPECT_EQ(Cp936ToUtf8("ab\xB0"), "ab" + kBad);  // lead byte cut off at the end
  // A lead byte with an invalid trail byte: the trail byte is a character of its own.
  EXPECT_EQ(Cp936ToUtf8("\x81\x30"), kBad + "0");
  // A well-formed pair with no character behind it is one unknown character, not a stray letter.
  EXPECT_EQ(Cp936ToUtf8("\xA2\xE3"
                        "c"),
            kBad + "c");
  EXPECT_EQ(Cp936ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(CodePage, CharactersOutsideTheCodePageAndBadUtf8BecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp936("a😀b"), "a?b");
  EXPECT_EQ(Utf8ToCp936("a\xC0\xAF"
                        "b"),
            "a??b");                              // overlong slash
  EXPECT_EQ(Utf8ToCp936("\xED\xA0\x80"), "???");  // a surrogate, byte by byte
  EXPECT_EQ(Utf8ToCp936("x\xE7\xAB"), "x??");     // cut off at the end
  EXPECT_EQ(Utf8ToCp936(kSiteUtf8 + "😀" + kSiteUtf8), kSiteCp936 + "?" + kSiteCp936);
}

TEST(CodePage, LongTextsConvertWhole) {
  std::string utf8;
  for (int i = 0; i < 500; ++i) utf8 += kSiteUtf8 + "x";
  const std::string bytes = Utf8ToCp936(utf8);
  EXPECT_EQ(bytes.size(), 500u * 5);
  EXPECT_EQ(Cp936ToUtf8(bytes), utf8);
}

struct CutCase {
  std::string bytes;
  std::size_t max;
  std::size_t expected;
};

TEST(CodePage, CutNeverSplitsADoubleByteCharacter) {
  const CutCase cases[] = {
      {kSiteCp936, 4, 4},
      {kSiteCp936, 3, 2},
      {kSiteCp936, 1, 0},
      {"a" + kSiteCp936, 4, 3},
      {"abc", 2, 2},
      {"abc", 10, 3},
      {"", 5, 0},
      // Trail bytes share the lead bytes' range: 81 81 | 81 41, so a cut at 3 keeps 2.
      {"\x81\x81\x81\x41", 3, 2},
      // An ASCII letter can be a trail byte: 81 41 is one character.
      {"\x81\x41\x41", 1, 0},
      {"\x81\x41\x41", 2, 2},
      // A lead byte with no valid trail is a single byte.
      {"\x81\x30\x31", 1, 1},
      {"\x80\xFF"
       "a",
       2, 2},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(CutCp936(c.bytes, c.max).size(), c.expected)
        << testing::PrintToString(c.bytes) << " cut at " << c.max;
  }
  // A 41-byte name cut to a 40-byte field loses the whole last character.
  std::string name = "a";
  for (int i = 0; i < 10; ++i) name += kSiteCp936;
  EXPECT_EQ(CutCp936(name, 40), name.substr(0, 39));
}

TEST(CodePage, Utf8Checks) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("abc"));
  EXPECT_TRUE(IsValidUtf8(kSiteUtf8 + "😀"));
  EXPECT_FALSE(IsValidUtf8(kSiteCp936));
  EXPECT_FALSE(IsValidUtf8("\xC0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE7\xAB"));

  EXPECT_TRUE(IsNonAsciiUtf8(kSiteUtf8));
  EXPECT_TRUE(IsNonAsciiUtf8("www." + kSiteUtf8 + ".cn"));
  EXPECT_FALSE(IsNonAsciiUtf8("example.com"));
  EXPECT_FALSE(IsNonAsciiUtf8(""));
  EXPECT_FALSE(IsNonAsciiUtf8(kSiteCp936));
  EXPECT_FALSE(IsNonAsciiUtf8("\xE7\xAB\x99\xFF"));
}

}  // namespace
}  // namespace tarnovelle
