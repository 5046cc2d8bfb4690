// The TLS ClientHello reader over any first bytes of a connection: it decides as early as the
// bytes allow and then sticks to its decision as more bytes come, names only bytes of the first
// record, and reads back the server name of every ClientHello that is built around one.
#include <string>
#include <string_view>

#include "../tests/quenlarbix/tls_hello.h"
#include "fuzz_check.h"
#include "quenlarbix/shaping/client_hello.h"

namespace {

using quenlarbix::shaping::ClientHello;
using quenlarbix::shaping::ReadClientHello;

ClientHello Read(std::string_view bytes) {
  return ReadClientHello({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool Same(const ClientHello& a, const ClientHello& b) {
  return a.kind == b.kind && a.server_name == b.server_name && a.record_size == b.record_size;
}

void CheckPrefix(std::string_view bytes, const ClientHello& whole, std::size_t n) {
  const ClientHello part = Read(bytes.substr(0, n));
  switch (whole.kind) {
    case ClientHello::Kind::kHello:
      if (n < whole.record_size) {
        FUZZ_CHECK(part.kind == ClientHello::Kind::kNeedMore);
      } else {
        FUZZ_CHECK(Same(part, whole));
      }
      break;
    case ClientHello::Kind::kNeedMore:
      FUZZ_CHECK(part.kind == ClientHello::Kind::kNeedMore);
      break;
    case ClientHello::Kind::kNotTls:
      FUZZ_CHECK(part.kind != ClientHello::Kind::kHello);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ClientHello whole = Read(bytes);
  if (whole.kind == ClientHello::Kind::kHello) {
    FUZZ_CHECK(size >= 5);
    FUZZ_CHECK(whole.record_size == 5 + (std::size_t{data[3]} << 8 | data[4]));
    FUZZ_CHECK(whole.record_size <= size);
    FUZZ_CHECK(whole.record_size <= quenlarbix::shaping::kMaxClientHelloRecord);
    FUZZ_CHECK(bytes.substr(5, whole.record_size - 5).find(whole.server_name) !=
               std::string_view::npos);
  } else {
    FUZZ_CHECK(whole.server_name.empty() && whole.record_size == 0);
  }
  for (std::size_t n = 0; n < std::min<std::size_t>(size, 48); ++n) CheckPrefix(bytes, whole, n);
  if (whole.kind == ClientHello::Kind::kHello) {
    CheckPrefix(bytes, whole, whole.record_size - 1);
    CheckPrefix(bytes, whole, whole.record_size);
  }

  // Built around a name taken from the input, a ClientHello gives that name back.
  if (size >= 1) {
    const std::string name(bytes.substr(1, std::min<std::size_t>(size - 1, 300)));
    const std::string hello = quenlarbix::shaping::testing::MakeClientHello(name, data[0] * 37u);
    const ClientHello built = Read(hello);
    FUZZ_CHECK(built.kind == ClientHello::Kind::kHello);
    FUZZ_CHECK(built.server_name == name);
    FUZZ_CHECK(built.record_size == hello.size());
  }
  return 0;
}
