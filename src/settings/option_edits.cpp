/*
 * Turns the option record into the values a user edits and back. StoreOptionFields reports no
 * error, so the port text has to pass CheckServerPort first.
 */
#include "settings/option_edits.h"

#include <cstdint>

#include "common/whole_number.h"

namespace tarnovelle::settings {

OptionFields OptionFieldsOf(const OptionRecord& record) {
  return OptionFields{record.autorun != 0, record.always_on_top != 0, record.start_minimized != 0,
                      std::to_string(ServerPortHostOrder(record))};
}

std::optional<std::string_view> CheckServerPort(std::string_view text) {
  // Tested first, so that empty text gets its own message.
  if (text.empty()) return kPortEmptyMessage;
  if (!IsWholeNumber(text)) return kPortNotWholeMessage;
  return std::nullopt;
}

void StoreOptionFields(const OptionFields& fields, OptionRecord& record) {
  record.autorun = fields.autorun ? 1 : 0;
  record.always_on_top = fields.always_on_top ? 1 : 0;
  record.start_minimized = fields.start_minimized ? 1 : 0;
  // Going through an unsigned type makes the wrap well defined: 65616 is stored as 80, and -1
  // would be stored as 65535.
  const auto port = static_cast<std::uint32_t>(ParseWholeNumber(fields.server_port, 0));
  SetServerPortHostOrder(record, static_cast<std::uint16_t>(port & 0xFFFF));
}

}  // namespace tarnovelle::settings
