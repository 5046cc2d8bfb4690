// A raw client of the control device for tests: it checks nothing itself, so that a test sees
// exactly what the device sends, and can send records no real client would.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/device_protocol.h"

namespace quenlarbix::testing_support {

using Bytes = std::vector<std::uint8_t>;

class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    connect_error_ = connected_ ? 0 : errno;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int connect_error() const { return connect_error_; }
  void Send(const Bytes& record) {
    ASSERT_EQ(send(fd_, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  // The next record; nullopt at the end of the connection or after two seconds of silence.
  std::optional<Bytes> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    Bytes record(protocol::kMaxMessageSize);
    const ssize_t n = recv(fd_, record.data(), record.size(), 0);
    if (n <= 0) return std::nullopt;
    record.resize(static_cast<std::size_t>(n));
    return record;
  }
  std::optional<protocol::Verdict> Greeting() {
    const auto record = Receive();
    return record ? protocol::ParseGreeting(*record) : std::nullopt;
  }
  // Sends a request and returns the reply's status and output.
  std::optional<std::pair<protocol::Status, Bytes>> Call(std::uint32_t code,
                                                         const Bytes& input = {},
                                                         std::uint32_t output_size = 0) {
    Send(protocol::EncodeRequest(code, input, output_size));
    return Answer();
  }
  std::optional<std::pair<protocol::Status, Bytes>> Answer() {
    const auto record = Receive();
    if (!record) return std::nullopt;
    const auto reply = protocol::ParseReply(*record);
    if (!reply) return std::nullopt;
    return std::make_pair(reply->status, Bytes(reply->output.begin(), reply->output.end()));
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int connect_error_ = 0;
};

}  // namespace quenlarbix::testing_support
