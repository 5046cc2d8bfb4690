#include "quenlarbix/shaping/request_framing.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "quenlarbix/shaping/names.h"

namespace quenlarbix::shaping {

namespace {

// RFC 3986's authority characters, and bytes past ASCII: site rows may name hosts in the code
// page, and a server may serve them (nginx does).
bool IsAuthorityByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:%[]").find(c) != std::string_view::npos;
}

}  // namespace

void RequestBody::Step(std::uint8_t c) {
  switch (state_) {
    case State::kSize:
      if (const int digit = HexValue(c); digit >= 0) {
        if (left_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
          state_ = State::kBad;  // no body is that long: an overflow
          return;
        }
        left_ = left_ << 4 | static_cast<std::uint64_t>(digit);
        ++digits_;
      } else if (digits_ == 0) {
        state_ = State::kBad;
      } else if (c == ' ' || c == '\t') {
        state_ = State::kSizeBlank;  // blanks may only stand before an extension
      } else if (c == ';') {
        state_ = State::kExtension;
      } else {
        state_ = c == '\r' ? State::kSizeLf : State::kBad;
      }
      return;
    case State::kSizeBlank:
      if (c == ';') {
        state_ = State::kExtension;
      } else if (c != ' ' && c != '\t') {
        state_ = State::kBad;
      }
      return;
    case State::kExtension:
      if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (!IsFieldByte(c) || ++extension_ > kMostExtension) {
        state_ = State::kBad;
      }
      return;
    case State::kSizeLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else {
        state_ = left_ == 0 ? State::kTrailerStart : State::kData;
      }
      return;
    case State::kDataCr:
      state_ = c == '\r' ? State::kDataLf : State::kBad;
      return;
    case State::kDataLf:
      if (c == '\n') {
        NewChunk();
      } else {
        state_ = State::kBad;
      }
      return;
    case State::kTrailerStart:
      if (c == '\r') {
        state_ = State::kEndLf;
      } else if (c == ' ' || c == '\t' || !IsFieldByte(c)) {
        state_ = State::kBad;  // a folded trailer line, or not a field at all
      } else {
        state_ = ++trailer_ > most_trailer_ ? State::kBad : State::kTrailer;
      }
      return;
    case State::kTrailer:
      if (c == '\r') {
        state_ = State::kTrailerLf;
      } else if (!IsFieldByte(c) || ++trailer_ > most_trailer_) {
        state_ = State::kBad;
      }
      return;
    case State::kTrailerLf:
      state_ = c == '\n' ? State::kTrailerStart : State::kBad;
      return;
    case State::kEndLf:
      state_ = c == '\n' ? State::kDone : State::kBad;
      return;
    default:
      return;
  }
}

bool ValidAuthority(std::string_view authority) {
  return std::all_of(authority.begin(), authority.end(), IsAuthorityByte);
}

std::string LowerToken(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  text = text.substr(0, text.find(';'));  // a coding's parameters do not change its name
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

int CheckTransferEncoding(std::string_view list) {
  std::vector<std::string> codings;
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    std::string coding = LowerToken(list.substr(at, comma - at));
    if (!coding.empty()) codings.push_back(std::move(coding));
    at = comma + 1;
  }
  if (codings.empty()) return 400;
  constexpr std::string_view kKnown[] = {"chunked", "gzip",     "x-gzip",
                                         "deflate", "compress", "x-compress"};
  for (const std::string& coding : codings) {
    if (std::find(std::begin(kKnown), std::end(kKnown), coding) == std::end(kKnown)) return 501;
  }
  if (codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") != 1) return 400;
  return 0;
}

HeadLayout LayOut(std::string_view head) {
  HeadLayout out;
  const std::size_t first_space = head.find(' ');
  const std::size_t second_space = head.find(' ', first_space + 1);
  out.target = first_space + 1;
  out.target_length = second_space - out.target;
  bool first = true;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) break;
    if (lf == at || head[lf - 1] != '\r') out.faulty = true;  // a bare LF
    const std::string_view line = head.substr(at, lf - at);
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      out.faulty = true;  // obs-fold, or blanks between the request line and the fields
    }
    if (!first && out.host_line_length == 0 && StartsWithNoCase(line, "host:")) {
      out.host_line = at;
      out.host_line_length = lf + 1 - at;
    }
    first = false;
    at = lf + 1;
  }
  return out;
}

}  // namespace quenlarbix::shaping
