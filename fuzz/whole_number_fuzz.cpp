// The whole-number parse against a model written from its grammar alone, and printed numbers
// read back as themselves.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/whole_number.h"
#include "fuzz_check.h"

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Leading blanks, then a sign and decimal digits in the signed 32-bit range, or a hexadecimal
// prefix and one to eight digits taken as a bit pattern; nothing behind.
std::optional<std::int32_t> Model(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);

  std::size_t prefix = 0;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    prefix = 2;
  } else if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') {
    prefix = 1;
  }
  if (prefix > 0) {
    const std::string_view digits = text.substr(prefix);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    for (char c : digits) {
      if (!IsHexDigit(c)) return std::nullopt;
    }
    std::uint32_t pattern = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), pattern, 16);
    return static_cast<std::int32_t>(pattern);
  }

  // One sign at most; from_chars takes a minus but no plus.
  const bool plus = text[0] == '+';
  if (plus) text.remove_prefix(1);
  const bool minus = !plus && text.starts_with('-');
  const std::string_view digits = minus ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void ExpectReadsAs(const std::string& text, std::int32_t value) {
  FUZZ_CHECK(tarnovelle::ParseWholeNumber(text, 0) == value);
  FUZZ_CHECK(tarnovelle::ParseWholeNumber(text, 1) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = Model(text);
  // Two fallbacks, so that a text that happens to read as one of them still tells them apart.
  for (const std::int32_t fallback : {tarnovelle::kNotWholeSentinel, std::int32_t{-7}}) {
    FUZZ_CHECK(tarnovelle::ParseWholeNumber(text, fallback) == expected.value_or(fallback));
  }
  FUZZ_CHECK(tarnovelle::IsWholeNumber(text) ==
             (expected.has_value() && *expected != tarnovelle::kNotWholeSentinel));

  if (size >= 4) {
    std::int32_t value;
    std::memcpy(&value, data, sizeof value);
    const auto pattern = static_cast<std::uint32_t>(value);
    char hex[16];
    ExpectReadsAs(std::to_string(value), value);
    ExpectReadsAs("  " + std::to_string(value), value);
    std::snprintf(hex, sizeof hex, "$%X", pattern);
    ExpectReadsAs(hex, value);
    std::snprintf(hex, sizeof hex, "0x%08x", pattern);
    ExpectReadsAs(hex, value);
    if (value >= 0) ExpectReadsAs("+" + std::to_string(value), value);
  }
  return 0;
}
