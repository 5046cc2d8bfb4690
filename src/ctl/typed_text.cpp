#include "ctl/typed_text.h"

#include <cstdio>

#include "common/code_page.h"
#include "ctl/errors.h"

namespace tarnovelle::ctl {
namespace {

// A number edit takes digits, so its width is said in characters; a text's width is bytes, which
// a person can only act on as the two kinds of character that take one or two of them.
std::string Cp936Of(std::string_view utf8, std::size_t width, std::string_view what, bool number) {
  if (!IsValidUtf8(utf8)) throw Refused(std::string(what) + " is not valid UTF-8.");
  std::string cp936 = Utf8ToCp936(utf8);
  if (Cp936ToUtf8(cp936) != utf8) {
    throw Refused(std::string(what) +
                  " holds a character that the settings files cannot store (they keep the "
                  "Chinese GBK character set).");
  }
  if (cp936.size() > width) {
    const std::string w = std::to_string(width);
    throw Refused(std::string(what) + " is too long: " +
                  (number ? "at most " + w + " characters."
                          : "at most " + w + " bytes: " + std::to_string(width / 2) +
                                " Chinese or " + w + " Latin characters."));
  }
  return cp936;
}

}  // namespace

settings::RowText TypedText(std::string_view utf8, std::size_t width, std::string_view what) {
  Cp936Of(utf8, width, what, /*number=*/false);
  return settings::RowText::FromUtf8(utf8);
}

std::string TypedNumber(std::string_view utf8, std::size_t width, std::string_view what) {
  Cp936Of(utf8, width, what, /*number=*/true);
  return std::string(utf8);
}

std::string Printable(std::string_view utf8) {
  std::string shown;
  shown.reserve(utf8.size());
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace tarnovelle::ctl
