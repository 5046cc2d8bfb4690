/*
 * Turns typed text into a signed 32-bit number: leading blanks are dropped, a prefix picks the
 * hexadecimal or the decimal parser, and the caller's fallback replaces any failure. Both parsers
 * set their result only after the last character has passed, so a partly valid text leaves nothing
 * behind.
 */
#include "common/whole_number.h"

#include <limits>

namespace tarnovelle {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a hexadecimal prefix at the start of text, 0 when there is none.
std::size_t HexPrefixLength(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) return 2;
  // A sign is no part of a prefix: "-$10" goes to the decimal parser and fails there at the "$".
  if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) return 1;
  return 0;
}

bool ParseHex(std::string_view digits, std::int32_t& value) {
  // Eight digits fill the 32 bits exactly, so the shifts below lose nothing; "$FFFFFFFF" comes out
  // as -1.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t pattern = 0;
  for (char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    pattern = pattern << 4 | static_cast<std::uint32_t>(digit);
  }
  value = static_cast<std::int32_t>(pattern);
  return true;
}

bool ParseDecimal(std::string_view text, std::int32_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Rejects a lone sign as well as empty text.
  if (text.empty()) return false;
  // Accumulated as a magnitude so that the most negative value fits as well.
  const std::int64_t limit =
      negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
               : std::numeric_limits<std::int32_t>::max();
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (!IsDecimalDigit(c)) return false;
    magnitude = magnitude * 10 + (c - '0');
    // Checked after every digit, so the magnitude never gets far past 32 bits and a long run of
    // digits cannot overflow the 64-bit sum.
    if (magnitude > limit) return false;
  }
  value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

std::int32_t ParseWholeNumber(std::string_view text, std::int32_t fallback) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
  std::int32_t value = 0;
  const std::size_t prefix = HexPrefixLength(text);
  const bool parsed = prefix > 0 ? ParseHex(text.substr(prefix), value) : ParseDecimal(text, value);
  return parsed ? value : fallback;
}

bool IsWholeNumber(std::string_view text) {
  return ParseWholeNumber(text, kNotWholeSentinel) != kNotWholeSentinel;
}

}  // namespace tarnovelle
