// The status page, HTML with its script and SVG inline, built into the program from
// status_page.html so that it works without any network beyond the admin listener.
#pragma once

#include <string_view>

namespace quenlarbix::admin {

extern const std::string_view kStatusPage;

}  // namespace quenlarbix::admin
