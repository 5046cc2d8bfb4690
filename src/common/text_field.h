// Fixed-width text fields inside records: a shorter text is NUL-padded to the width, a text as long
// as the field fills it with no terminator, and a reader never goes past the width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnovelle {

// Copies at most field.size() bytes of text and pads the rest of the field with NUL.
void WriteTextField(std::span<std::uint8_t> field, std::string_view text);

// The bytes before the first NUL, never more than the field's width.
std::string_view ReadTextField(std::span<const std::uint8_t> field);

template <std::size_t N>
void WriteTextField(std::uint8_t (&field)[N], std::string_view text) {
  WriteTextField(std::span<std::uint8_t>(field, N), text);
}
template <std::size_t N>
std::string_view ReadTextField(const std::uint8_t (&field)[N]) {
  return ReadTextField(std::span<const std::uint8_t>(field, N));
}

}  // namespace tarnovelle
