// Texts from the command line, taken as the editors take what is typed into them: UTF-8 in, code
// page 936 stored, and no longer than the edit lets one type, counted in code-page bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "settings/rule_edits.h"

namespace tarnovelle::ctl {

// Refused (naming `what`) when the text is not UTF-8, holds a character that code page 936
// cannot store, or takes more than `width` bytes there (a Chinese character takes two).
settings::RowText TypedText(std::string_view utf8, std::size_t width, std::string_view what);

// A number edit's text, checked for width only; the dialogs' own checks judge its value.
std::string TypedNumber(std::string_view utf8, std::size_t width, std::string_view what);

// For text output: control characters shown as escapes, so that a stored line break cannot
// break a listing.
std::string Printable(std::string_view utf8);

}  // namespace tarnovelle::ctl
