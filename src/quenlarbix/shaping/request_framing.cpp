/*
 * Follows the framing of a chunked request body byte by byte and checks the parts of a request
 * head that decide where the request goes and how long it is. RequestBody::Feed takes chunk data
 * in bulk and passes the other bytes to Step, which moves state_ from size line to data, back to
 * the next size line, and at last through the trailer. The remaining functions keep no state: they
 * take text from a head and return a verdict, a cleaned token or offsets into that text.
 */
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
  // The cast matters where char is signed: such a byte would be negative and fail a plain
  // comparison with 0x80.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  // Neither '%' nor '@' is in the set, so percent-encoding and user information before a host are
  // both refused.
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Fields that decide a request's framing, routing or rights: a server that merges trailers into
// the head would read them as the head's, after we framed and attributed the request without.
bool ForbiddenInTrailer(std::string_view lower_name) {
  // The comparison is exact, so the caller must pass the name in lower case, as Step stores it.
  constexpr std::string_view kForbidden[] = {"authorization",
                                             "connection",
                                             "content-encoding",
                                             "content-length",
                                             "content-range",
                                             "content-type",
                                             "cookie",
                                             "expect",
                                             "forwarded",
                                             "host",
                                             "keep-alive",
                                             "proxy-authorization",
                                             "proxy-connection",
                                             "range",
                                             "te",
                                             "trailer",
                                             "transfer-encoding",
                                             "upgrade",
                                             "x-forwarded-for"};
  return std::find(std::begin(kForbidden), std::end(kForbidden), lower_name) !=
         std::end(kForbidden);
}

}  // namespace

// Feed stops once state_ is kDone or kBad, and it does not count the byte that led to kBad, so a
// refused byte stays outside the body.
void RequestBody::Step(std::uint8_t c) {
  switch (state_) {
    case State::kSize:
      if (const int digit = HexValueOf(static_cast<char>(c)); digit >= 0) {
        // Tested before the shift, so left_ cannot overflow: at most 2^48 - 1 may take another
        // digit, which gives at most 2^52 - 1. For "1a" left_ goes from 1 to 1 * 16 + 10 = 26.
        if (left_ > (kMostChunk >> 4)) {
          state_ = State::kBad;  // no chunk is that long
          return;
        }
        left_ = left_ << 4 | static_cast<std::uint64_t>(digit);
        // left_ is 0 both before any digit and after "0", so digits_ is what tells a missing size
        // from the last chunk's.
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
        // A bare LF is no field byte and ends here too. extension_ starts again with each chunk,
        // and the byte after the 4096th is refused.
        state_ = State::kBad;
      }
      return;
    case State::kSizeLf:
      if (c != '\n') {
        state_ = State::kBad;
      } else {
        // A size of 0 marks the last chunk, which has no data and no CRLF of its own, so the
        // trailer follows directly.
        state_ = left_ == 0 ? State::kTrailerStart : State::kData;
      }
      return;
    case State::kDataCr:
      // Feed sets kDataCr when left_ reaches 0. Data that runs past its announced size therefore
      // fails here instead of being read as the next size line.
      state_ = c == '\r' ? State::kDataLf : State::kBad;
      return;
    case State::kDataLf:
      if (c == '\n') {
        // This resets the size and extension counts but not trailer_, which StartChunked alone
        // clears.
        NewChunk();
      } else {
        state_ = State::kBad;
      }
      return;
    case State::kTrailerStart:
      // A CR at the start of a line means an empty line, the end of the whole body, whether or not
      // trailer fields came before it.
      if (c == '\r') {
        state_ = State::kEndLf;
        return;
      }
      // The fall through lets the first byte of a name be counted and checked like the others.
      // name_ needs no clearing, as name_length_ bounds what is read from it.
      name_length_ = 0;
      state_ = State::kTrailerName;
      [[fallthrough]];
    case State::kTrailerName:
      // A field line: a token, a colon, a value; a folded line or a line without a name is none.
      if (++trailer_ > most_trailer_) {
        // trailer_ adds up names, colons and values over all trailer fields, so many short fields
        // meet the same limit as one long field. The CRLFs are not counted.
        state_ = State::kBad;
      } else if (c == ':') {
        const std::string_view name(name_.data(), std::min(name_length_, name_.size()));
        // name_length_ goes on counting when name_ is full, which shows that a name was cut. The
        // longest forbidden name has 19 bytes and name_ holds 20, so a cut name cannot be one of
        // them; a longer entry in kForbidden would need a larger name_.
        const bool forbidden = name_length_ <= name_.size() && ForbiddenInTrailer(name);
        state_ = name_length_ == 0 || forbidden ? State::kBad : State::kTrailer;
      } else if (!IsTokenByte(c)) {
        state_ = State::kBad;
      } else if (name_length_++ < name_.size()) {
        // name_length_ has already been raised in the condition, hence the - 1: the first byte
        // goes to name_[0].
        name_[name_length_ - 1] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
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
      // Each field ends back at kTrailerStart, where the next byte either closes the body or
      // begins another name.
      state_ = c == '\n' ? State::kTrailerStart : State::kBad;
      return;
    case State::kEndLf:
      state_ = c == '\n' ? State::kDone : State::kBad;
      return;
    default:
      // Feed handles kData itself and stops at kDone and kBad, so it passes no byte to Step in
      // these states.
      return;
  }
}

// A host (a name, or an IP literal in brackets) and an optional port of digits. No
// percent-encoding: a server that decoded it would serve another site than the one we see.
bool ValidAuthority(std::string_view authority) {
  // Only the bytes are checked, not whether the parts are present: an empty authority passes,
  // since all_of holds for an empty range.
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    // This looks at the characters alone and does not parse the address, so "[1:2]" passes as
    // "[::1]" does.
    const bool ip = !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
      return HexValueOf(c) >= 0 || c == ':' || c == '.';
    });
    if (!ip) return false;
    // The literal has been checked, and its brackets would fail IsAuthorityByte, so the host check
    // below gets nothing to look at.
    host = {};
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets fails: "::1" leaves
    // ":1" as the port, which is not all digits.
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // Drops the colon. "a:" leaves an empty port, which passes.
  if (!port.empty()) port.remove_prefix(1);
  return std::all_of(host.begin(), host.end(), IsAuthorityByte) &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Trailing blanks go after the cut at ';', so that "gzip ;q=1" becomes "gzip" and not "gzip ".
// Only ASCII letters are lowered, whatever the locale.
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
    // Without a further comma the element runs to the end of the list; at then becomes size + 1
    // and ends the loop, even for an empty list.
    const std::size_t comma = std::min(list.find(',', at), list.size());
    std::string coding = LowerToken(list.substr(at, comma - at));
    // Empty elements are skipped, so ", chunked" counts as one coding.
    if (!coding.empty()) codings.push_back(std::move(coding));
    at = comma + 1;
  }
  if (codings.empty()) return 400;
  constexpr std::string_view kKnown[] = {"chunked", "gzip",     "x-gzip",
                                         "deflate", "compress", "x-compress"};
  for (const std::string& coding : codings) {
    // Unknown codings are looked for before the order is checked, so "chunked, foo" gives 501 and
    // not 400.
    if (std::find(std::begin(kKnown), std::end(kKnown), coding) == std::end(kKnown)) return 501;
  }
  // If chunked is not last, as in "chunked, gzip", the chunks do not mark where the body ends.
  if (codings.back() != "chunked") return 400;
  if (std::count(codings.begin(), codings.end(), "chunked") != 1) return 400;
  return 0;
}

HeadLayout LayOut(std::string_view head) {
  HeadLayout out;
  // The request line must hold two spaces, as the offsets are computed without a check. "GET /
  // HTTP/1.1" has them at 3 and 5, which gives target 4 and length 1.
  const std::size_t first_space = head.find(' ');
  const std::size_t second_space = head.find(' ', first_space + 1);
  out.target = first_space + 1;
  out.target_length = second_space - out.target;
  bool first = true;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    if (lf == std::string_view::npos) break;
    // The first test keeps head[lf - 1] from reaching before the line, or before the head when at
    // is 0.
    if (lf == at || head[lf - 1] != '\r') out.faulty = true;  // a bare LF
    const std::string_view line = head.substr(at, lf - at);
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      out.faulty = true;  // obs-fold, or blanks between the request line and the fields
    }
    // A found line has at least its LF, so length 0 can stand for none found. The first Host line
    // is kept and later ones are passed over.
    if (!first && out.host_line_length == 0 && StartsWithNoCase(line, "host:")) {
      out.host_line = at;
      // The length takes in the line's LF, so the range covers the whole line.
      out.host_line_length = lf + 1 - at;
    }
    first = false;
    at = lf + 1;
  }
  return out;
}

}  // namespace quenlarbix::shaping
