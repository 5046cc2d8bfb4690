/*
 * Reduces host names and media types to one spelling by cutting views of the input, and copies
 * only at the end, when lower-casing. Malformed input is not refused; what cannot be recognised as
 * a port or parameter stays in the result.
 */
#include "quenlarbix/shaping/names.h"

#include <algorithm>

namespace quenlarbix::shaping {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // ASCII letters only, whatever the locale; other bytes pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace

std::string NormalizeHost(std::string_view host) {
  host = Trim(host);
  if (!host.empty() && host.front() == '[') {
    // An IPv6 literal keeps its brackets; only what follows the closing one is a port.
    const auto close = host.find(']');
    // Without a closing bracket the text is kept whole.
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else {
    const auto colon = host.rfind(':');
    // A port needs a single colon followed by digits only, so a bare "::1" stays whole and
    // "a.com:x" keeps its tail. An empty port, as in "a.com:", is removed too.
    if (colon != std::string_view::npos && host.find(':') == colon &&
        std::all_of(host.begin() + colon + 1, host.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      host = host.substr(0, colon);
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  }
  return LowerAscii(host);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` is folded, so a prefix with a capital letter never matches.
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string NormalizeMediaType(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (semicolon != std::string_view::npos) content_type = content_type.substr(0, semicolon);
  return LowerAscii(Trim(content_type));
}

}  // namespace quenlarbix::shaping
