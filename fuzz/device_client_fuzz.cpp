// The control device's client in the controller against a service that says anything: its
// greeting and its replies are the fuzzer's bytes, on a real socket. The client must admit only
// a well-formed "admitted" greeting, send well-formed requests, take only well-formed ok replies
// that fit the caller's buffer, never write past that buffer, and give up the connection after
// a reply it could not read.
//
// Input: two bytes of choices, then records behind a two-byte little-endian length (0xFFFF, or
// a length past the end, takes what is left): the greeting, then one reply per request.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "fuzz_check.h"
#include "platform/linux/socket_device.h"
#include "driver/device_protocol.h"

namespace {

namespace protocol = quenlarbix::protocol;
namespace drv = tarnovelle::driver;
using tarnovelle::platform::SocketDevice;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

std::string g_directory;
std::string g_path;
int g_listener = -1;

const tarnovelle::platform::SocketDevice::Timing kTiming{std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(500)};

std::optional<Bytes> ReceiveRequest(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return std::nullopt;
  Bytes record(protocol::kMaxMessageSize + 1);
  const ssize_t n = recv(fd, record.data(), record.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  record.resize(static_cast<std::size_t>(n));
  return record;
}

bool Send(int fd, Span record) {
  return send(fd, record.data(), record.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(record.size());
}

// What the client may accept as the answer to a request with an output buffer of `room` bytes.
std::optional<protocol::Reply> Acceptable(Span record, std::size_t room) {
  if (record.size() > protocol::kMaxMessageSize) return std::nullopt;
  const auto reply = protocol::ParseReply(record);
  if (!reply || reply->status != protocol::Status::kOk || reply->output.size() > room)
    return std::nullopt;
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tarnovelle-fuzz-device-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern) != nullptr);
  g_directory = pattern;
  g_path = g_directory + "/quenlarbix";
  g_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, g_path.c_str(), g_path.size() + 1);
  FUZZ_CHECK(bind(g_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  FUZZ_CHECK(listen(g_listener, 4) == 0);
  std::atexit([] {
    unlink(g_path.c_str());
    rmdir(g_directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // How big the caller's buffers are and which requests it makes.
  const std::size_t room =
      data[0] < 0xF0 ? data[0] * 4u : sizeof(drv::TrafficStats) + (data[0] & 0x0F);
  const std::uint8_t calls = data[1];
  std::vector<Span> records;
  for (Span rest(data + 2, size - 2); rest.size() >= 2;) {
    const std::size_t raw = rest[0] | rest[1] << 8;
    const std::size_t length = raw == 0xFFFF ? rest.size() - 2 : std::min(raw, rest.size() - 2);
    records.push_back(rest.subspan(2, length));
    rest = rest.subspan(2 + length);
  }
  if (records.empty()) return 0;

  // The service's side: accept, greet with the first record.
  int server = -1;
  std::thread service([&] {
    server = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server >= 0) Send(server, records[0]);
  });
  SocketDevice device(g_directory, kTiming);
  const SocketDevice::Handle handle = device.Open(device.DevicePath("quenlarbix"));
  service.join();
  FUZZ_CHECK(server >= 0);

  const auto greeting = records[0].size() <= protocol::kMaxMessageSize
                            ? protocol::ParseGreeting(records[0])
                            : std::nullopt;
  const bool admitted = greeting == protocol::Verdict::kAdmitted;
  FUZZ_CHECK((handle != SocketDevice::kInvalidHandle) == admitted);
  if (!admitted) {
    close(server);
    return 0;
  }

  bool usable = true;
  for (std::size_t i = 1; i < records.size(); ++i) {
    const bool with_input = (calls >> (i % 8) & 1) != 0;
    const Bytes input(with_input ? sizeof(drv::DriverConfig) : 0, static_cast<std::uint8_t>(i));
    const std::uint32_t code = with_input ? drv::DriverSetConfig : drv::DriverReadStats;
    // Exactly the caller's room, so that a write past it is caught.
    std::unique_ptr<std::uint8_t[]> output(room > 0 ? new std::uint8_t[room] : nullptr);
    if (room > 0) std::memset(output.get(), 0xEE, room);
    if (usable && !Send(server, records[i])) usable = false;

    std::uint32_t returned = 12345;
    const bool ok = device.Control(handle, code, input.empty() ? nullptr : input.data(),
                                   input.size(), output.get(), room, &returned);

    if (!usable) {
      FUZZ_CHECK(!ok);
      continue;
    }
    const auto request = ReceiveRequest(server);
    FUZZ_CHECK(request.has_value());
    const auto parsed = protocol::ParseRequest(*request);
    FUZZ_CHECK(parsed.has_value());
    FUZZ_CHECK(parsed->code == code);
    FUZZ_CHECK(parsed->output_size == std::min(room, protocol::kMaxPayload));
    FUZZ_CHECK(parsed->input.size() == input.size());
    FUZZ_CHECK(std::equal(input.begin(), input.end(), parsed->input.begin()));

    const auto reply = Acceptable(records[i], room);
    FUZZ_CHECK(ok == reply.has_value());
    if (ok) {
      FUZZ_CHECK(returned == reply->output.size());
      FUZZ_CHECK(std::equal(reply->output.begin(), reply->output.end(), output.get()));
      for (std::size_t at = reply->output.size(); at < room; ++at) FUZZ_CHECK(output[at] == 0xEE);
    } else {
      FUZZ_CHECK(returned == 0);
      // A refusal that was well-formed keeps the connection; anything else ends it.
      const bool well_formed = records[i].size() <= protocol::kMaxMessageSize &&
                               protocol::ParseReply(records[i]).has_value();
      if (!well_formed) usable = false;
      if (well_formed) {
        for (std::size_t at = 0; at < room; ++at) FUZZ_CHECK(output[at] == 0xEE);
      }
    }
  }
  device.Close(handle);
  close(server);
  return 0;
}
