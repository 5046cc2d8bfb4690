// The option record: the exact 6-byte image of the option file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnovelle::settings {

#pragma pack(push, 1)
struct OptionRecord {
  std::uint8_t autorun;          // 1: started at log-on
  std::uint8_t start_minimized;  // 1: only the tray icon shows at start
  std::uint8_t always_on_top;    // 1: the program's windows stay above all others
  std::uint8_t reserved;         // kept as read
  std::uint8_t server_port[2];   // network byte order: high byte first
};
#pragma pack(pop)

static_assert(sizeof(OptionRecord) == 6);
static_assert(offsetof(OptionRecord, autorun) == 0);
static_assert(offsetof(OptionRecord, start_minimized) == 1);
static_assert(offsetof(OptionRecord, always_on_top) == 2);
static_assert(offsetof(OptionRecord, reserved) == 3);
static_assert(offsetof(OptionRecord, server_port) == 4);

inline std::uint16_t ServerPortHostOrder(const OptionRecord& r) {
  return static_cast<std::uint16_t>(r.server_port[0] << 8 | r.server_port[1]);
}
inline void SetServerPortHostOrder(OptionRecord& r, std::uint16_t port) {
  r.server_port[0] = static_cast<std::uint8_t>(port >> 8);
  r.server_port[1] = static_cast<std::uint8_t>(port & 0xFF);
}

}  // namespace tarnovelle::settings
