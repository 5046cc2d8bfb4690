/*
 * Runs one table of texts through the parser and the whole-number predicate. Each row is parsed
 * with two fallbacks, an arbitrary one and the sentinel, and the predicate must agree with the
 * sentinel result. Two further texts check that the length of a string_view ends the number, not
 * the text behind it.
 */
#include "common/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnovelle {
namespace {

struct Case {
  std::string text;
  std::optional<std::int32_t> value;  // nullopt: not a whole number
};

// googletest finds this by argument-dependent lookup and prints the text when a row fails, quoted
// so that blanks show.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class WholeNumberParse : public testing::TestWithParam<Case> {};

TEST_P(WholeNumberParse, GivesTheValueOrTheFallback) {
  const Case& c = GetParam();
  constexpr std::int32_t kFallback = -7777;
  EXPECT_EQ(ParseWholeNumber(c.text, kFallback), c.value.value_or(kFallback));
  EXPECT_EQ(ParseWholeNumber(c.text, kNotWholeSentinel), c.value.value_or(kNotWholeSentinel));
  // 1999999 parses as a number yet equals the sentinel, so the predicate is false for it.
  EXPECT_EQ(IsWholeNumber(c.text), c.value.has_value() && *c.value != kNotWholeSentinel);
}

constexpr std::nullopt_t kNot = std::nullopt;

// Leading zeros use up the eight hexadecimal digits, so 0x000000000 is refused, while a decimal
// may carry more of them than an int32 has digits.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeNumberParse,
    testing::Values(
        // plain decimals, signs and blanks
        Case{"0", 0}, Case{"150", 150}, Case{"007", 7}, Case{"+5", 5}, Case{"-5", -5},
        Case{"-0", 0}, Case{"   42", 42}, Case{"\t42", 42}, Case{" \t -3", -3}, Case{"42 ", kNot},
        Case{"4 2", kNot}, Case{"+ 5", kNot}, Case{"--5", kNot}, Case{"+-5", kNot}, Case{"+", kNot},
        Case{"-", kNot}, Case{"", kNot}, Case{"   ", kNot}, Case{"12a", kNot}, Case{"1.5", kNot},
        Case{"1e3", kNot}, Case{"１２", kNot},
        // the signed 32-bit bounds and one past them
        Case{"2147483647", 2147483647}, Case{"+2147483647", 2147483647}, Case{"2147483648", kNot},
        Case{"-2147483648", INT32_MIN}, Case{"-2147483649", kNot},
        Case{"99999999999999999999", kNot}, Case{"000000000002147483647", 2147483647},
        // every hexadecimal prefix, taken as a 32-bit pattern
        Case{"$1F", 0x1F}, Case{"x1f", 0x1F}, Case{"X1F", 0x1F}, Case{"0x1F", 0x1F},
        Case{"0X1f", 0x1F}, Case{"  $ff", 255}, Case{"$7FFFFFFF", 2147483647},
        Case{"$80000000", INT32_MIN}, Case{"0xFFFFFFFF", -1}, Case{"$00000001", 1},
        Case{"$123456789", kNot}, Case{"0x000000000", kNot}, Case{"$", kNot}, Case{"0x", kNot},
        Case{"x", kNot}, Case{"$G", kNot}, Case{"0x1F ", kNot}, Case{"-$10", kNot},
        Case{"+0x10", kNot}, Case{"$ 10", kNot}, Case{"0$10", kNot},
        // the sentinel itself reads as its own value and so never counts as whole
        Case{"1999999", 1999999}, Case{"$1E847F", 1999999}, Case{"1999998", 1999998}));

TEST(WholeNumberParse, StopsAtTheEndOfAViewThatIsPartOfALongerText) {
  const std::string text = "12345";
  EXPECT_EQ(ParseWholeNumber(std::string_view(text).substr(0, 2), -1), 12);
  const std::string hex = "$1234567890";
  // '$' and eight digits make nine characters; the tenth would be a ninth digit and get the text
  // refused.
  EXPECT_EQ(ParseWholeNumber(std::string_view(hex).substr(0, 9), -1), 0x12345678);
}

}  // namespace
}  // namespace tarnovelle
