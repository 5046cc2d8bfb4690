// The device's wire codec: what the parser answers for any bytes, and what the typed parsers and
// encoders make of well-formed ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/device_protocol.h"

namespace quenlarbix::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Sample messages come from the encoders and are then cut, extended or patched at a known offset,
// and the parsers are asked what they make of the result. The offsets used show the layout: magic
// at 0, version at 4, kind at 6 and total length at 8, then the fields of each kind. ParseMessage
// sorts bytes into incomplete, complete or invalid, while ParseRequest, ParseReply and
// ParseGreeting extract the fields of one kind. The helpers that alter a message work on a copy,
// so one sample serves many rows.
void Put32(Bytes& b, std::size_t offset, std::uint32_t v) { std::memcpy(&b[offset], &v, 4); }
void Put16(Bytes& b, std::size_t offset, std::uint16_t v) { std::memcpy(&b[offset], &v, 2); }

// The codec carries the code without judging it; an unknown one is refused later, by the handler.
Bytes Request(std::size_t input_size, std::uint32_t output_size = 0) {
  return EncodeRequest(0x432220C0, Bytes(input_size, 0xAB), output_size);
}
// n must not exceed the size of b, because resize would then pad with zeros instead of cutting.
Bytes Prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// The four bytes from offset must lie inside b, as Put32 does not check. No other field is
// adjusted, so a patched length or size disagrees with the rest on purpose.
Bytes With32(Bytes b, std::size_t offset, std::uint32_t v) {
  Put32(b, offset, v);
  return b;
}
Bytes With16(Bytes b, std::size_t offset, std::uint16_t v) {
  Put16(b, offset, v);
  return b;
}
// The length field keeps its old value, so the result is longer than it claims unless With32
// patches offset 8 as well.
Bytes Plus(Bytes b, std::size_t extra) {
  b.insert(b.end(), extra, 0);
  return b;
}

struct Case {
  const char* what;
  Bytes bytes;
  ParseResult expected;
};

TEST(DeviceProtocol, ParseMessageAnswersForAnyBytes) {
  const Bytes greeting = EncodeGreeting(Verdict::kAdmitted);
  // This sample is 28 bytes: a 12-byte header, 12 bytes of fixed request fields and 4 bytes of
  // input. Rows that patch its length or input size are measured against that.
  const Bytes request = Request(4);
  const Bytes reply = EncodeReply(Status::kOk, Bytes(692, 1));
  // Incomplete means that more bytes could still make a valid message; invalid means that none
  // could. A field is judged as soon as it is there: the first 24 bytes of the request are
  // incomplete, but with an input size of 9 they are invalid, since 24 + 9 = 33 contradicts the
  // length of 28.
  const Case cases[] = {
      {"nothing yet", {}, ParseResult::kIncomplete},
      {"first two bytes of the magic", {'Q', 'L'}, ParseResult::kIncomplete},
      {"a wrong first byte", {'X'}, ParseResult::kInvalid},
      {"wrong magic", With32(request, 0, 0x12345678), ParseResult::kInvalid},
      {"magic and half the version", Prefix(request, 5), ParseResult::kIncomplete},
      {"wrong version", With16(request, 4, 2), ParseResult::kInvalid},
      {"unknown kind", With16(request, 6, 9), ParseResult::kInvalid},
      {"kind zero", With16(request, 6, 0), ParseResult::kInvalid},
      {"header without its length", Prefix(request, 11), ParseResult::kIncomplete},
      {"greeting", greeting, ParseResult::kComplete},
      {"greeting with a longer body", With32(Plus(greeting, 4), 8, 20), ParseResult::kInvalid},
      {"request without input", Request(0), ParseResult::kComplete},
      {"request with input", request, ParseResult::kComplete},
      {"request with a configuration block", Request(6312), ParseResult::kComplete},
      {"request with the largest input", Request(kMaxPayload), ParseResult::kComplete},
      {"request asking for the largest output", Request(0, kMaxPayload), ParseResult::kComplete},
      {"request asking for more output than the cap", Request(0, kMaxPayload + 1),
       ParseResult::kInvalid},
      {"request one byte short", Prefix(request, request.size() - 1), ParseResult::kIncomplete},
      {"request with its fixed fields only", Prefix(request, 24), ParseResult::kIncomplete},
      {"request with a byte past its length", Plus(request, 1), ParseResult::kInvalid},
      {"length shorter than the header", With32(request, 8, 11), ParseResult::kInvalid},
      {"length shorter than a request", With32(request, 8, 23), ParseResult::kInvalid},
      {"length over the cap", With32(Request(0), 8, kMaxMessageSize + 1), ParseResult::kInvalid},
      {"length of four gigabytes", With32(Request(0), 8, 0xFFFFFFFF), ParseResult::kInvalid},
      {"input size larger than the record", With32(request, 20, 5), ParseResult::kInvalid},
      {"input size smaller than the record", With32(request, 20, 3), ParseResult::kInvalid},
      {"input size wrong in a prefix", Prefix(With32(request, 20, 9), 24), ParseResult::kInvalid},
      {"reply", reply, ParseResult::kComplete},
      {"reply without output", EncodeReply(Status::kMalformed, {}), ParseResult::kComplete},
      {"reply claiming more bytes than it has", With32(reply, 16, 693), ParseResult::kInvalid},
      {"reply truncated", Prefix(reply, 100), ParseResult::kIncomplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseMessage(c.bytes), c.expected) << c.what;
  }
}

TEST(DeviceProtocol, EveryPrefixOfAMessageIsIncomplete) {
  for (const Bytes& whole :
       {Request(6312), EncodeReply(Status::kOk, Bytes(692, 7)), EncodeGreeting(Verdict::kBusy)}) {
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // The span ends at n, so the parser is given just the bytes that have arrived. ASSERT stops
      // at the first wrong length instead of reporting thousands.
      ASSERT_EQ(ParseMessage(std::span(whole.data(), n)), ParseResult::kIncomplete) << n;
    }
    EXPECT_EQ(ParseMessage(whole), ParseResult::kComplete);
  }
}

TEST(DeviceProtocol, TypedParsersTakeOnlyTheirKind) {
  const Bytes input = {1, 2, 3, 4, 5};
  // The parsed views point into the bytes, which must outlive them.
  const Bytes request_bytes = EncodeRequest(0x4322A0C8, input, 77);
  const auto request = ParseRequest(request_bytes);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->code, 0x4322A0C8u);
  EXPECT_EQ(request->output_size, 77u);
  EXPECT_EQ(Bytes(request->input.begin(), request->input.end()), input);

  // A reply may carry output along with an error status; the codec does not tie one to the other.
  const Bytes reply_bytes = EncodeReply(Status::kBadInputSize, input);
  const auto reply = ParseReply(reply_bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, Status::kBadInputSize);
  EXPECT_EQ(Bytes(reply->output.begin(), reply->output.end()), input);

  // A verdict is a plain value and not a view, so the encoded bytes can be a temporary here.
  EXPECT_EQ(ParseGreeting(EncodeGreeting(Verdict::kDenied)), Verdict::kDenied);

  // These three messages are whole and valid in themselves; only their kind is wrong for the
  // parser asked.
  EXPECT_FALSE(ParseRequest(EncodeGreeting(Verdict::kAdmitted)));
  EXPECT_FALSE(ParseReply(EncodeRequest(1, {}, 0)));
  EXPECT_FALSE(ParseGreeting(EncodeReply(Status::kOk, {})));
  // The right kind, but cut at byte 20, just before the input size. An unfinished request gives
  // nothing rather than a partial result.
  EXPECT_FALSE(ParseRequest(Prefix(EncodeRequest(1, input, 0), 20)));
}

TEST(DeviceProtocol, EncodersRefusePayloadsOverTheCap) {
  // Too large a payload gives an empty vector, not a shortened message. A caller must check for
  // that, because sending an empty record ends a session.
  EXPECT_TRUE(EncodeRequest(1, Bytes(kMaxPayload + 1), 0).empty());
  EXPECT_TRUE(EncodeReply(Status::kOk, Bytes(kMaxPayload + 1)).empty());
  // The largest payload plus the 24 bytes before it fills a message exactly to the cap.
  EXPECT_EQ(EncodeRequest(1, Bytes(kMaxPayload), 0).size(), kMaxMessageSize);
}

TEST(DeviceProtocol, ServiceNamesArePlainFileNames) {
  for (const char* good : {"quenlarbix", "Tarnovelle_Mutex", "a", "svc-2.0"}) {
    EXPECT_TRUE(IsValidServiceName(good)) << good;
  }
  // Separators and dot names could lead out of a directory when the name becomes part of a path. A
  // double dot is refused even inside a name, although the single dot of svc-2.0 is accepted.
  for (const char* bad :
       {"", ".", "..", "a/b", "/abs", "a..b", ".hidden", "-flag", "sp ace", "new\nline", "x\x01"}) {
    EXPECT_FALSE(IsValidServiceName(bad)) << bad;
  }
  // The longest name accepted is 64 characters.
  EXPECT_TRUE(IsValidServiceName(std::string(64, 'q')));
  EXPECT_FALSE(IsValidServiceName(std::string(65, 'q')));
}

}  // namespace
}  // namespace quenlarbix::protocol
