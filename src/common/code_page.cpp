#include "common/code_page.h"

#include <iconv.h>

#include <cerrno>

namespace tarnovelle {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

bool IsCp936LeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool IsCp936TrailByte(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

// Bytes of the character that starts at pos: 2 for a lead byte with its trail byte, else 1.
std::size_t Cp936CharLength(std::string_view cp936, std::size_t pos) {
  const auto b = static_cast<unsigned char>(cp936[pos]);
  if (IsCp936LeadByte(b) && pos + 1 < cp936.size() &&
      IsCp936TrailByte(static_cast<unsigned char>(cp936[pos + 1]))) {
    return 2;
  }
  return 1;
}

// Bytes of the well-formed UTF-8 sequence at pos (no overlong forms, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return length;
}

// One conversion descriptor per direction and thread, opened on first use.
class Converter {
 public:
  enum class Direction { kFromCp936, kToCp936 };

  explicit Converter(Direction direction) {
    // glibc knows the code page as CP936 and as GBK; both map 0x80 to the euro sign as Windows
    // does.
    for (const char* name : {"CP936", "GBK"}) {
      cd_ = direction == Direction::kFromCp936 ? iconv_open("UTF-8", name)
                                               : iconv_open(name, "UTF-8");
      if (cd_ != kInvalid) break;
    }
  }
  ~Converter() {
    if (cd_ != kInvalid) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts what it can from the front of in, appending to out and advancing in. Returns 0 when
  // all of in was converted, otherwise the errno that stopped it (EILSEQ, EINVAL, or EBADF when
  // the code page is not available at all).
  int Convert(std::string_view& in, std::string& out) {
    if (cd_ == kInvalid) return EBADF;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buffer[256];
    while (!in.empty()) {
      char* in_ptr = const_cast<char*>(in.data());
      std::size_t in_left = in.size();
      char* out_ptr = buffer;
      std::size_t out_left = sizeof buffer;
      const std::size_t rc = iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
      const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
      out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
      in.remove_prefix(in.size() - in_left);
      if (error != 0 && error != E2BIG) return error;
    }
    return 0;
  }

 private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kInvalid;
};

Converter& FromCp936() {
  thread_local Converter converter(Converter::Direction::kFromCp936);
  return converter;
}
Converter& ToCp936() {
  thread_local Converter converter(Converter::Direction::kToCp936);
  return converter;
}

}  // namespace

std::string Cp936ToUtf8(std::string_view cp936) {
  std::string out;
  out.reserve(cp936.size() * 3 / 2);
  while (!cp936.empty()) {
    if (FromCp936().Convert(cp936, out) == 0) break;
    // A pair of lead and trail byte with no character behind it is one unknown character; taking
    // the trail byte on its own would invent an ASCII letter.
    out += kReplacementUtf8;
    cp936.remove_prefix(Cp936CharLength(cp936, 0));
  }
  return out;
}

std::string Utf8ToCp936(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    if (ToCp936().Convert(utf8, out) == 0) break;
    out += '?';
    const std::size_t length = Utf8SequenceLength(utf8, 0);
    utf8.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string_view CutCp936(std::string_view cp936, std::size_t max_bytes) {
  if (cp936.size() <= max_bytes) return cp936;
  // Only a walk from the start tells lead bytes from trail bytes, which share their range.
  std::size_t end = 0;
  while (end < cp936.size()) {
    const std::size_t next = end + Cp936CharLength(cp936, end);
    if (next > max_bytes) break;
    end = next;
  }
  return cp936.substr(0, end);
}

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = Utf8SequenceLength(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool IsNonAsciiUtf8(std::string_view bytes) {
  bool non_ascii = false;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = Utf8SequenceLength(bytes, pos);
    if (length == 0) return false;
    non_ascii = non_ascii || length > 1;
    pos += length;
  }
  return non_ascii;
}

}  // namespace tarnovelle
