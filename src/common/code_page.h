// Records keep texts as code page 936 (GBK) bytes, exactly as the Windows program stored them;
// the user interface works in Unicode (UTF-8 here).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnovelle {

// CP936 bytes to UTF-8. Bytes that do not decode become U+FFFD; never reads past the input.
std::string Cp936ToUtf8(std::string_view cp936);

// UTF-8 to CP936 bytes. Characters outside the code page (and invalid UTF-8) become "?".
std::string Utf8ToCp936(std::string_view utf8);

// The longest prefix of CP936 bytes of at most max_bytes that does not split a double-byte
// character.
std::string_view CutCp936(std::string_view cp936, std::size_t max_bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates); empty text is.
bool IsValidUtf8(std::string_view bytes);

// True when the bytes are valid UTF-8 holding at least one non-ASCII character.
bool IsNonAsciiUtf8(std::string_view bytes);

}  // namespace tarnovelle
