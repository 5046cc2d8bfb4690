// The whole-number parse behind every number that the user types or imports.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnovelle {

inline constexpr std::int32_t kNotWholeSentinel = 1999999;

// After any leading blanks: an optional "+" or "-" and decimal digits within the signed 32-bit
// range, or "$", "x", "X", "0x", "0X" and at most 8 hexadecimal digits taken as a 32-bit pattern.
// Nothing may follow. Returns `fallback` for anything else, the empty text included.
std::int32_t ParseWholeNumber(std::string_view text, std::int32_t fallback);

// True when the text is a whole number whose value is not the sentinel itself.
bool IsWholeNumber(std::string_view text);

}  // namespace tarnovelle
