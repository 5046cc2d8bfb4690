/*
 * Moves text in and out of fixed-width record fields, with every copy and scan bounded by the
 * span's own size.
 */
#include "common/text_field.h"

#include <algorithm>
#include <cstring>

namespace tarnovelle {

void WriteTextField(std::span<std::uint8_t> field, std::string_view text) {
  const std::size_t copied = std::min(text.size(), field.size());
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (copied > 0) std::memcpy(field.data(), text.data(), copied);
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(copied), field.end(), std::uint8_t{0});
}

std::string_view ReadTextField(std::span<const std::uint8_t> field) {
  const auto* bytes = reinterpret_cast<const char*>(field.data());
  const void* nul = std::memchr(bytes, 0, field.size());
  const std::size_t length =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : field.size();
  // The view points into the field itself, so it lasts only as long as the record.
  return std::string_view(bytes, length);
}

}  // namespace tarnovelle
