// Reads the server name from the first record of a TLS connection without terminating TLS, so
// that an encrypted connection can be tunnelled untouched and still be attributed to its site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quenlarbix::shaping {

struct ClientHello {
  enum class Kind {
    kNeedMore,  // could be a ClientHello; its first record is not complete yet
    kNotTls,    // these bytes do not start with a TLS handshake record holding a ClientHello
    kHello,     // a ClientHello; server_name is empty when it names no host
  };
  Kind kind = Kind::kNeedMore;
  std::string server_name;  // as sent, not normalised
  std::size_t record_size = 0;  // bytes of the first record, header included (kHello only)
};

// Looks at the first bytes a client sent. Every length is checked against the bytes present; a
// ClientHello spread over several records is read as far as its first record goes.
ClientHello ReadClientHello(std::span<const std::uint8_t> bytes);

// The largest first record that ReadClientHello waits for.
inline constexpr std::size_t kMaxClientHelloRecord = 5 + 16384 + 2048;

}  // namespace quenlarbix::shaping
