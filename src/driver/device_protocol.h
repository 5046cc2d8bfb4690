// The wire format of quenlarbix's control device, shared by the service and its client in the
// controller. Header-only and self-contained: the controller includes it without linking any of
// the service's code. docs/device-protocol.md describes the same format for humans.
//
// Every message is one SOCK_SEQPACKET record: a 12-byte header, then a body whose layout depends
// on the kind. All numbers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlarbix::protocol {

static_assert(std::endian::native == std::endian::little, "the wire image is little-endian");

inline constexpr std::uint32_t kMagic = 0x58424C51;  // the bytes "QLBX"
inline constexpr std::uint16_t kVersion = 1;

enum class Kind : std::uint16_t { kGreeting = 1, kRequest = 2, kReply = 3 };

inline constexpr std::size_t kHeaderSize = 12;        // magic, version, kind, total length
inline constexpr std::size_t kGreetingBodySize = 4;   // verdict
inline constexpr std::size_t kRequestFixedSize = 12;  // code, output size, input size
inline constexpr std::size_t kReplyFixedSize = 8;     // status, bytes returned
// Input bytes of a request and output bytes of a reply. The largest real payload is the 6312-byte
// configuration block; the cap keeps a hostile record from making either side allocate much.
inline constexpr std::size_t kMaxPayload = 64 * 1024;
// No record of any kind is longer than this.
inline constexpr std::size_t kMaxMessageSize = kHeaderSize + kRequestFixedSize + kMaxPayload;

// What the service says right after accepting a connection.
enum class Verdict : std::uint32_t {
  kAdmitted = 0,  // this connection is now the one open handle
  kBusy = 1,      // another handle is open
  kDenied = 2,    // the peer's user may not use the device
};

enum class Status : std::uint32_t {
  kOk = 0,
  kMalformed = 1,       // the record was not a well-formed request
  kUnknownCode = 2,     // no such control code
  kBadInputSize = 3,    // the input is not the size that the code takes
  kBadInputValue = 4,   // the input has the right size but a value the code does not take
  kOutputTooSmall = 5,  // the output buffer cannot hold the answer
  kNotReady = 6,        // the shaping part cannot do its work
};

enum class ParseResult {
  kComplete,    // a whole, well-formed message
  kIncomplete,  // a prefix of what could still become a well-formed message
  kInvalid,     // no continuation can make these bytes well-formed
};

struct Request {
  std::uint32_t code = 0;
  std::uint32_t output_size = 0;
  std::span<const std::uint8_t> input;  // points into the parsed bytes
};

struct Reply {
  Status status = Status::kOk;
  std::span<const std::uint8_t> output;  // points into the parsed bytes
};

// A request of the protocol's own, beside the five driver requests: no input; the reply's output is
// the service's own account of itself as UTF-8 lines "key=value" (docs/device-protocol.md). Its
// device type, 0x5142, is none of the driver's.
inline constexpr std::uint32_t kServiceStatus = 0x51420001;

// Reads the lines of a service-status reply into (key, value) pairs, in order; a key may repeat.
inline std::vector<std::pair<std::string, std::string>> ParseStatusLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    lines.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return lines;
}

// The service's own nftables table in transparent mode, which the kernel deletes with the
// process that made it; a controller asks the kernel whether it is there.
inline constexpr const char* kFirewallTableFamily = "inet";
inline constexpr const char* kFirewallTableName = "quenlarbix";

// How the service manager starts the service, and where the service keeps its pid-file lock.
inline constexpr std::string_view kRuntimeDirOption = "--runtime-dir";
inline constexpr std::string_view kServiceNameOption = "--service-name";
// Where the service keeps what must outlive it (the last configuration); systemd names the same
// directory in $STATE_DIRECTORY instead.
inline constexpr std::string_view kStateDirOption = "--state-dir";
inline constexpr std::string_view kPidFileSuffix = ".pid";

namespace detail {

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, sizeof b);
  out.insert(out.end(), b, b + 4);
}
inline void Append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t b[2];
  std::memcpy(b, &v, sizeof b);
  out.insert(out.end(), b, b + 2);
}

inline std::vector<std::uint8_t> StartMessage(Kind kind, std::size_t body_size) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + body_size);
  Append32(out, kMagic);
  Append16(out, kVersion);
  Append16(out, static_cast<std::uint16_t>(kind));
  Append32(out, static_cast<std::uint32_t>(kHeaderSize + body_size));
  return out;
}

// The smallest and largest total length of a well-formed message of the kind.
inline bool LengthBounds(std::uint16_t kind, std::size_t& least, std::size_t& most) {
  switch (static_cast<Kind>(kind)) {
    case Kind::kGreeting:
      least = most = kHeaderSize + kGreetingBodySize;
      return true;
    case Kind::kRequest:
      least = kHeaderSize + kRequestFixedSize;
      most = least + kMaxPayload;
      return true;
    case Kind::kReply:
      least = kHeaderSize + kReplyFixedSize;
      most = least + kMaxPayload;
      return true;
  }
  return false;
}

}  // namespace detail

// Checks the header and the kind's fixed fields of any bytes; on kComplete, *kind and *body
// describe the message. Reads nothing past bytes.
inline ParseResult ParseMessage(std::span<const std::uint8_t> bytes, Kind* kind = nullptr,
                                std::span<const std::uint8_t>* body = nullptr) {
  // Each field is judged as soon as all its bytes are there, so that a short prefix that can
  // never become well-formed is already invalid.
  if (bytes.empty()) return ParseResult::kIncomplete;
  if (bytes.size() < 4) {
    std::uint8_t magic[4];
    std::memcpy(magic, &kMagic, 4);
    return std::memcmp(bytes.data(), magic, bytes.size()) == 0 ? ParseResult::kIncomplete
                                                               : ParseResult::kInvalid;
  }
  if (detail::Load32(bytes.data()) != kMagic) return ParseResult::kInvalid;
  if (bytes.size() < 6) return ParseResult::kIncomplete;
  if (detail::Load16(bytes.data() + 4) != kVersion) return ParseResult::kInvalid;
  if (bytes.size() < 8) return ParseResult::kIncomplete;
  const std::uint16_t raw_kind = detail::Load16(bytes.data() + 6);
  std::size_t least = 0;
  std::size_t most = 0;
  if (!detail::LengthBounds(raw_kind, least, most)) return ParseResult::kInvalid;
  if (bytes.size() < kHeaderSize) return ParseResult::kIncomplete;
  const std::size_t length = detail::Load32(bytes.data() + 8);
  if (length < least || length > most || bytes.size() > length) return ParseResult::kInvalid;

  const std::uint8_t* b = bytes.data() + kHeaderSize;
  const std::size_t body_size = length - kHeaderSize;
  const std::size_t have = bytes.size() - kHeaderSize;
  switch (static_cast<Kind>(raw_kind)) {
    case Kind::kGreeting:
      break;
    case Kind::kRequest:
      if (have >= 8 && detail::Load32(b + 4) > kMaxPayload) return ParseResult::kInvalid;
      if (have >= 12 && detail::Load32(b + 8) != body_size - kRequestFixedSize)
        return ParseResult::kInvalid;
      break;
    case Kind::kReply:
      if (have >= 8 && detail::Load32(b + 4) != body_size - kReplyFixedSize)
        return ParseResult::kInvalid;
      break;
  }
  if (bytes.size() < length) return ParseResult::kIncomplete;
  if (kind) *kind = static_cast<Kind>(raw_kind);
  if (body) *body = bytes.subspan(kHeaderSize, body_size);
  return ParseResult::kComplete;
}

inline std::optional<Request> ParseRequest(std::span<const std::uint8_t> bytes) {
  Kind kind{};
  std::span<const std::uint8_t> body;
  if (ParseMessage(bytes, &kind, &body) != ParseResult::kComplete || kind != Kind::kRequest)
    return std::nullopt;
  Request r;
  r.code = detail::Load32(body.data());
  r.output_size = detail::Load32(body.data() + 4);
  r.input = body.subspan(kRequestFixedSize);
  return r;
}

inline std::optional<Reply> ParseReply(std::span<const std::uint8_t> bytes) {
  Kind kind{};
  std::span<const std::uint8_t> body;
  if (ParseMessage(bytes, &kind, &body) != ParseResult::kComplete || kind != Kind::kReply)
    return std::nullopt;
  Reply r;
  r.status = static_cast<Status>(detail::Load32(body.data()));
  r.output = body.subspan(kReplyFixedSize);
  return r;
}

// Any verdict number is passed on; the client admits only kAdmitted.
inline std::optional<Verdict> ParseGreeting(std::span<const std::uint8_t> bytes) {
  Kind kind{};
  std::span<const std::uint8_t> body;
  if (ParseMessage(bytes, &kind, &body) != ParseResult::kComplete || kind != Kind::kGreeting)
    return std::nullopt;
  return static_cast<Verdict>(detail::Load32(body.data()));
}

// The encoders return an empty vector when a payload is over the cap.
inline std::vector<std::uint8_t> EncodeRequest(std::uint32_t code,
                                               std::span<const std::uint8_t> input,
                                               std::uint32_t output_size) {
  if (input.size() > kMaxPayload) return {};
  auto out = detail::StartMessage(Kind::kRequest, kRequestFixedSize + input.size());
  detail::Append32(out, code);
  detail::Append32(out, output_size);
  detail::Append32(out, static_cast<std::uint32_t>(input.size()));
  out.insert(out.end(), input.begin(), input.end());
  return out;
}

inline std::vector<std::uint8_t> EncodeReply(Status status, std::span<const std::uint8_t> output) {
  if (output.size() > kMaxPayload) return {};
  auto out = detail::StartMessage(Kind::kReply, kReplyFixedSize + output.size());
  detail::Append32(out, static_cast<std::uint32_t>(status));
  detail::Append32(out, static_cast<std::uint32_t>(output.size()));
  out.insert(out.end(), output.begin(), output.end());
  return out;
}

inline std::vector<std::uint8_t> EncodeGreeting(Verdict verdict) {
  auto out = detail::StartMessage(Kind::kGreeting, kGreetingBodySize);
  detail::Append32(out, static_cast<std::uint32_t>(verdict));
  return out;
}

// A service name becomes part of file paths (device, pid file, registration), so it is held to
// a plain file-name alphabet: letters, digits, '.', '_' and '-', starting with a letter or digit,
// no "..", at most 64 bytes.
inline bool IsValidServiceName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return name.find("..") == std::string_view::npos;
}

inline std::string PidFileName(std::string_view service_name) {
  return std::string(service_name) + std::string(kPidFileSuffix);
}

}  // namespace quenlarbix::protocol
