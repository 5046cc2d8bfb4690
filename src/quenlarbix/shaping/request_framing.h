// The framing of requests by RFC 9112 alone, for the exchange tracker: a request body step by
// step, and the checks of a head that Beast lets through.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace quenlarbix::shaping {

// A hex digit's value, or -1.
inline int HexValueOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A request body's framing, byte by byte where it must be, so that however its bytes are cut the
// result is the same, and a chunk head is never held whole in the buffer.
class RequestBody {
 public:
  void StartLength(std::uint64_t length) {
    chunked_ = false;
    left_ = length;
    state_ = length == 0 ? State::kDone : State::kData;
  }
  void StartChunked(std::size_t most_trailer) {
    chunked_ = true;
    most_trailer_ = most_trailer;
    trailer_ = 0;
    NewChunk();
  }
  bool done() const { return state_ == State::kDone; }
  bool bad() const { return state_ == State::kBad; }

  // How many of `bytes` belong to the body; stops at its end or at the first byte it refuses.
  std::size_t Feed(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::kDone && state_ != State::kBad) {
      if (state_ == State::kData) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
        left_ -= n;
        at += n;
        if (left_ == 0) state_ = chunked_ ? State::kDataCr : State::kDone;
        continue;
      }
      Step(bytes[at]);
      if (state_ != State::kBad) ++at;
    }
    return at;
  }

 private:
  enum class State {
    kSize,
    kSizeBlank,
    kExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailerStart,
    kTrailerName,
    kTrailer,
    kTrailerLf,
    kEndLf,
    kDone,
    kBad
  };
  // A chunk extension is a few names and values; one that runs on is an attack on the buffer.
  static constexpr std::size_t kMostExtension = 4096;

  // The largest chunk haproxy 2.6 takes (a 52-bit size): a server that reads a size into a
  // signed or narrower number must never see one it would take for another.
  static constexpr std::uint64_t kMostChunk = (std::uint64_t{1} << 52) - 1;

  static bool IsFieldByte(std::uint8_t c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }
  static bool IsTokenByte(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                          std::string_view::npos);
  }

  void NewChunk() {
    state_ = State::kSize;
    left_ = 0;
    digits_ = 0;
    extension_ = 0;
  }

  void Step(std::uint8_t c);

  bool chunked_ = false;
  State state_ = State::kDone;
  std::uint64_t left_ = 0;
  std::size_t digits_ = 0;
  std::size_t extension_ = 0;
  std::size_t trailer_ = 0;
  std::size_t most_trailer_ = 0;
  std::array<char, 20> name_{};  // a trailer field's name so far, lower-cased, as far as it fits
  std::size_t name_length_ = 0;
};

// Whether `authority` (a Host value, or the authority of a target) has only the bytes an
// authority may have.
bool ValidAuthority(std::string_view authority);

// A list element lower-cased, without its blanks and parameters: " GZip;q=1 " becomes "gzip".
std::string LowerToken(std::string_view text);

// The verdict on a Transfer-Encoding list: 0 when chunked is its last coding and every coding is
// one HTTP knows, 501 for a coding we do not know, 400 otherwise.
int CheckTransferEncoding(std::string_view list);

// A head's lines as they came: where its target and its Host line are, and whether a line is
// folded or ends in a bare LF, which Beast lets through.
struct HeadLayout {
  std::size_t target = 0;
  std::size_t target_length = 0;
  std::size_t host_line = 0;
  std::size_t host_line_length = 0;
  bool faulty = false;
};
HeadLayout LayOut(std::string_view head);

}  // namespace quenlarbix::shaping
