// What the options dialog checks and copies, with no window in it, shared with the headless tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/option_record.h"

namespace tarnovelle::settings {

inline constexpr std::string_view kPortEmptyMessage = "端口值不能为空！";
inline constexpr std::string_view kPortNotWholeMessage = "端口值必须是整数！";

struct OptionFields {
  bool autorun = false;
  bool always_on_top = false;
  bool start_minimized = false;
  std::string server_port;  // host order, decimal
};

OptionFields OptionFieldsOf(const OptionRecord& record);

// No message when the port text may be taken. There is no range check: any whole number passes.
std::optional<std::string_view> CheckServerPort(std::string_view text);

// The flags as 1 or 0; the port's low 16 bits in network order (70000 becomes 4464). The reserved
// byte keeps what it held.
void StoreOptionFields(const OptionFields& fields, OptionRecord& record);

}  // namespace tarnovelle::settings
