// How the names in requests and responses are brought to the form of the configuration's rows.
#pragma once

#include <string>
#include <string_view>

namespace quenlarbix::shaping {

// A Host value (or a TLS server name) lower-cased, with its port and one trailing dot removed:
// "WWW.Example.COM.:8080" becomes "www.example.com"; "[::1]:80" becomes "[::1]".
std::string NormalizeHost(std::string_view host);

// A Content-Type value lower-cased without its parameters: "Text/HTML; charset=UTF-8" becomes
// "text/html".
std::string NormalizeMediaType(std::string_view content_type);

// Whether `text` begins with `prefix` (lower-case ASCII), whatever the case of `text`.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace quenlarbix::shaping
