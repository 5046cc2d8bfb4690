// Service registrations as the local service manager keeps them in its state directory. A file
// that reads as a registration writes back as one that reads the same; a registration that the
// manager would write reads back with every field as it was, so that no value can smuggle in a
// line of its own (another program, say).
//
// Input: the text of a registration file; the same bytes, cut at the first three NUL bytes,
// also serve as a name, a display name and a program to register.
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/runtime_paths.h"

namespace {

using tarnovelle::platform::FormatRegistration;
using tarnovelle::platform::ParseRegistration;
using tarnovelle::platform::ServiceRegistration;

bool SameFields(const ServiceRegistration& a, const ServiceRegistration& b) {
  return a.name == b.name && a.display_name == b.display_name && a.service_type == b.service_type &&
         a.start_type == b.start_type && a.error_control == b.error_control &&
         a.binary_path == b.binary_path;
}

bool OneLine(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = ParseRegistration(text)) {
    FUZZ_CHECK(tarnovelle::platform::IsSafeFileName(parsed->name));
    FUZZ_CHECK(!parsed->binary_path.empty());
    const auto again = ParseRegistration(FormatRegistration(*parsed));
    FUZZ_CHECK(again.has_value() && SameFields(*again, *parsed));
  }

  std::string_view rest = text;
  std::string_view parts[3];
  for (auto& part : parts) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  ServiceRegistration made;
  made.name = parts[0];
  made.display_name = parts[1];
  made.binary_path = parts[2];
  made.start_type = size;
  // What the manager agrees to register.
  if (tarnovelle::platform::IsSafeFileName(made.name) && OneLine(made.display_name) &&
      OneLine(made.binary_path) && !made.binary_path.empty()) {
    const auto read = ParseRegistration(FormatRegistration(made));
    FUZZ_CHECK(read.has_value() && SameFields(*read, made));
  }
  return 0;
}
