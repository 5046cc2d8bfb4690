/*
 * Finds the host name in a TLS ClientHello by walking its length-prefixed fields. ReadClientHello
 * settles the record header first, giving a verdict as soon as a byte rules TLS out and asking for
 * more until the whole record is there. Only then does ServerName step through the body with a
 * Reader, which works on views of the caller's bytes. A malformed body yields an empty name, not
 * another kind.
 */
#include "quenlarbix/shaping/client_hello.h"

#include <algorithm>
#include <optional>

namespace quenlarbix::shaping {

namespace {

constexpr std::uint8_t kHandshakeRecord = 0x16;
constexpr std::uint8_t kClientHelloMessage = 0x01;
constexpr std::uint16_t kServerNameExtension = 0x0000;
constexpr std::uint8_t kHostNameType = 0x00;

// A cursor that never reads past its end; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Big-endian, so bytes 02 00 at width 2 give 512. A failed read leaves the cursor where it was.
  // A width above 4 would shift the leading bytes out of the result.
  std::optional<std::uint32_t> Number(std::size_t width) {
    if (bytes_.size() < width) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[i];
    bytes_ = bytes_.subspan(width);
    return value;
  }
  std::optional<std::span<const std::uint8_t>> Take(std::size_t count) {
    if (bytes_.size() < count) return std::nullopt;
    const auto taken = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return taken;
  }
  // A block preceded by its length in `width` bytes.
  std::optional<std::span<const std::uint8_t>> Block(std::size_t width) {
    const auto length = Number(width);
    if (!length) return std::nullopt;
    return Take(*length);
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

std::string ServerName(std::span<const std::uint8_t> hello) {
  Reader reader(hello);
  if (!reader.Take(2 + 32)) return {};  // client version, random
  if (!reader.Block(1)) return {};      // session id
  if (!reader.Block(2)) return {};      // cipher suites
  if (!reader.Block(1)) return {};      // compression methods
  const auto extensions = reader.Block(2);
  if (!extensions) return {};
  Reader ext(*extensions);
  while (!ext.empty()) {
    const auto type = ext.Number(2);
    const auto data = ext.Block(2);
    if (!type || !data) return {};
    // Block has already moved past this extension's data, so the loop goes on at the next one.
    if (*type != kServerNameExtension) continue;
    Reader names(*data);
    const auto list = names.Block(2);
    if (!list) return {};
    Reader entries(*list);
    while (!entries.empty()) {
      const auto name_type = entries.Number(1);
      const auto name = entries.Block(2);
      if (!name_type || !name) return {};
      if (*name_type == kHostNameType) return std::string(name->begin(), name->end());
    }
    return {};
  }
  return {};
}

}  // namespace

ClientHello ReadClientHello(std::span<const std::uint8_t> bytes) {
  ClientHello result;
  // Decide as early as the bytes allow: a plain HTTP request never starts like this.
  if (!bytes.empty() && bytes[0] != kHandshakeRecord) return {ClientHello::Kind::kNotTls, {}, 0};
  if (bytes.size() >= 2 && bytes[1] != 0x03) return {ClientHello::Kind::kNotTls, {}, 0};
  if (bytes.size() < 5) return result;
  const std::size_t length = std::size_t{bytes[3]} << 8 | bytes[4];
  // At least 4 bytes guarantee that the message header read below exists and that record.size() -
  // 4 cannot wrap.
  if (length < 4 || 5 + length > kMaxClientHelloRecord) return {ClientHello::Kind::kNotTls, {}, 0};
  if (bytes.size() < 6) return result;
  if (bytes[5] != kClientHelloMessage) return {ClientHello::Kind::kNotTls, {}, 0};
  if (bytes.size() < 5 + length) return result;

  const auto record = bytes.subspan(5, length);
  const std::size_t message = std::size_t{record[1]} << 16 | std::size_t{record[2]} << 8 | record[3];
  result.kind = ClientHello::Kind::kHello;
  result.record_size = 5 + length;
  // The message may continue in a further record, so its length is cut to what this one holds: a
  // 2000-byte message in a 1400-byte record is read for 1396 bytes.
  result.server_name = ServerName(record.subspan(4, std::min(message, record.size() - 4)));
  return result;
}

}  // namespace quenlarbix::shaping
