/*
 * Feeds byte strings to ReadClientHello and checks the kind, server name and record size it
 * reports. Read adapts a std::string to the byte span the reader takes, and MakeClientHello
 * supplies well-formed records that the tests then cut short, extend or damage.
 */
#include "quenlarbix/shaping/client_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "tls_hello.h"

namespace quenlarbix::shaping::testing {
namespace {

ClientHello Read(const std::string& bytes) {
  return ReadClientHello(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(ClientHello, FindsTheServerNameBehindOtherExtensions) {
  const ClientHello hello = Read(MakeClientHello("Secure.Example.COM", 300));
  EXPECT_EQ(hello.kind, ClientHello::Kind::kHello);
  EXPECT_EQ(hello.server_name, "Secure.Example.COM");
  EXPECT_EQ(hello.record_size, MakeClientHello("Secure.Example.COM", 300).size());
}

TEST(ClientHello, EveryShorterPrefixNeedsMore) {
  const std::string hello = MakeClientHello("a.test");
  // Starts at the empty input and stops one byte short of the whole record.
  for (std::size_t n = 0; n < hello.size(); ++n) {
    EXPECT_EQ(Read(hello.substr(0, n)).kind, ClientHello::Kind::kNeedMore) << n;
  }
  // Bytes after the record (the rest of the handshake) change nothing.
  EXPECT_EQ(Read(hello + "more").server_name, "a.test");
}

TEST(ClientHello, TellsNonTlsFromTheFirstBytes) {
  const struct {
    const char* name;
    // Literals holding a zero byte pass their length, since construction from a plain char pointer
    // would stop at that zero.
    std::string bytes;
  } cases[] = {
      {"http", "GET / HTTP/1.1\r\n"},
      {"not a version 3 record", std::string("\x16\x02\x01\x00\x10", 5)},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5)},
      {"record too long", std::string("\x16\x03\x01\xff\xff\x01", 6)},
      {"not a ClientHello", std::string("\x16\x03\x01\x00\x10\x02", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.bytes).kind, ClientHello::Kind::kNotTls) << c.name;
}

TEST(ClientHello, DamagedOrMissingNameGivesAHelloWithoutName) {
  EXPECT_EQ(Read(MakeClientHello("")).server_name, "");
  // The six bytes of a.test end the record, so size() - 7 is the low byte of the length before
  // them: 6 becomes 127.
  std::string hello = MakeClientHello("a.test");
  // The name's own length now runs past the extension.
  hello[hello.size() - 7] = '\x7f';
  const ClientHello damaged = Read(hello);
  EXPECT_EQ(damaged.kind, ClientHello::Kind::kHello);
  EXPECT_EQ(damaged.server_name, "");
  // A handshake length past the record reads only as far as the record goes.
  std::string cut = MakeClientHello("a.test");
  // Index 6 follows the five-byte record header and the handshake type, so this sets the top byte
  // of the three-byte handshake length, claiming over 8 million bytes.
  cut[6] = '\x7f';
  EXPECT_EQ(Read(cut).server_name, "a.test");
}

TEST(ClientHello, SurvivesEveryByteFlip) {
  const std::string hello = MakeClientHello("flip.test", 20);
  for (std::size_t i = 0; i < hello.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bytes = hello;
      bytes[i] = static_cast<char>(bytes[i] ^ (1 << bit));
      const ClientHello result = Read(bytes);
      // A flip may change the kind or the name itself, so only the name's length is bounded.
      EXPECT_LE(result.server_name.size(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
