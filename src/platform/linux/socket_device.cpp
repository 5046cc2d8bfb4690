#include "platform/linux/socket_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/linux/runtime_paths.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {

namespace {

namespace protocol = quenlarbix::protocol;
using Clock = std::chrono::steady_clock;

// Waits until fd is ready for the events or the deadline passes; false on timeout, error or
// hang-up without the events.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) return (p.revents & events) != 0;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One whole record, or nullopt on timeout, end of connection, error or a record over the cap.
std::optional<std::vector<std::uint8_t>> ReceiveRecord(int fd, Clock::time_point deadline) {
  std::vector<std::uint8_t> record(protocol::kMaxMessageSize);
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return std::nullopt;
    // MSG_TRUNC makes recv report the record's real length, so an oversized one is seen as such.
    const ssize_t n = recv(fd, record.data(), record.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > record.size()) return std::nullopt;
    record.resize(static_cast<std::size_t>(n));
    return record;
  }
}

bool SendRecord(int fd, const std::vector<std::uint8_t>& record, Clock::time_point deadline) {
  for (;;) {
    const ssize_t n = send(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(record.size())) return true;
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
  }
}

// Connects and reads the greeting. The descriptor, or -1 when nothing well-formed greeted us.
int ConnectAndGreet(const std::string& path, Clock::time_point deadline,
                    protocol::Verdict* verdict) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    // A full backlog: the service is there but slow to accept.
    if ((errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    close(fd);
    return -1;
  }
  const auto greeting = ReceiveRecord(fd, deadline);
  const auto parsed = greeting ? protocol::ParseGreeting(*greeting) : std::nullopt;
  if (!parsed) {
    close(fd);
    return -1;
  }
  *verdict = *parsed;
  return fd;
}

}  // namespace

SocketDevice::SocketDevice(std::string runtime_directory, Timing timing)
    : directory_(std::move(runtime_directory)), timing_(timing) {}

std::string SocketDevice::DevicePath(std::string_view service_name) const {
  if (directory_.empty() || !IsSafeFileName(service_name)) return {};
  return directory_ + "/" + std::string(service_name);
}

Device::Handle SocketDevice::Open(std::string_view device_path) {
  protocol::Verdict verdict{};
  const int fd =
      ConnectAndGreet(std::string(device_path), Clock::now() + timing_.greeting, &verdict);
  if (fd < 0) return kInvalidHandle;
  if (verdict != protocol::Verdict::kAdmitted) {
    close(fd);
    return kInvalidHandle;
  }
  return fd;
}

bool SocketDevice::Control(Handle handle, std::uint32_t code, const void* input,
                           std::size_t input_size, void* output, std::size_t output_size,
                           std::uint32_t* bytes_returned) {
  if (bytes_returned != nullptr) *bytes_returned = 0;
  if (handle < 0 || handle > INT32_MAX) return false;
  if ((input == nullptr && input_size != 0) || (output == nullptr && output_size != 0)) {
    return false;
  }
  if (input_size > protocol::kMaxPayload) return false;
  const int fd = static_cast<int>(handle);

  // No reply is ever longer than the cap, so a bigger buffer is announced as the cap.
  const auto announced =
      static_cast<std::uint32_t>(std::min<std::size_t>(output_size, protocol::kMaxPayload));
  const auto request = protocol::EncodeRequest(
      code, std::span(static_cast<const std::uint8_t*>(input), input_size), announced);
  const auto deadline = Clock::now() + timing_.reply;
  if (!SendRecord(fd, request, deadline)) return false;
  const auto record = ReceiveRecord(fd, deadline);
  const auto reply = record ? protocol::ParseReply(*record) : std::nullopt;
  if (!reply) {
    // Out of step with the service for good: end the connection rather than guess.
    shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (reply->status != protocol::Status::kOk || reply->output.size() > output_size) return false;
  if (!reply->output.empty()) std::memcpy(output, reply->output.data(), reply->output.size());
  if (bytes_returned != nullptr) *bytes_returned = static_cast<std::uint32_t>(reply->output.size());
  return true;
}

void SocketDevice::Close(Handle handle) {
  if (handle >= 0 && handle <= INT32_MAX) close(static_cast<int>(handle));
}

bool DeviceAnswers(const std::string& device_path, std::chrono::milliseconds timeout) {
  protocol::Verdict verdict{};
  const int fd = ConnectAndGreet(device_path, Clock::now() + timeout, &verdict);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace tarnovelle::platform
