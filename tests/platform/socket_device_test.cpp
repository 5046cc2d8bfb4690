// The device client against a scripted service on a real socket: the greeting decides the open,
// a control call is one request and one reply, and no misbehaviour of the service can hang the
// client or overrun its buffer.
#include "platform/linux/socket_device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_directory.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {
namespace {

namespace protocol = quenlarbix::protocol;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Serves one connection at a time on its own thread. greeting is sent on accept (empty: say
// nothing); answer turns each request record into the reply record (nullopt: never answer,
// an empty record: close the connection).
class ScriptedService {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;

  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues the connection until Run accepts it.
  ScriptedService(const std::string& path, Bytes greeting, Answer answer)
      : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 4) != 0 || pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot set up the scripted service";
      return;
    }
    // Started in the body, after every member is built: mutex_ and requests_ are declared after
    // thread_ and would not exist yet in its initializer.
    thread_ = std::thread([this] { Run(); });
  }
  // One byte in the pipe wakes the poll in Run, which has no timeout. The join comes before the
  // closes because Run still uses these descriptors.
  ~ScriptedService() {
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t w = write(stop_[1], "x", 1);
      thread_.join();
    }
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  // Returns a copy, taken under the lock because Run appends on its own thread.
  std::vector<Bytes> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Run() {
    int conn = -1;
    for (;;) {
      // A negative descriptor is ignored by poll and gets no events, so conn can stay in the array
      // while it is -1.
      pollfd p[3] = {{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) break;
      if (p[0].revents) break;
      // A new client replaces the current one. The loop then polls again, since p[2] still
      // describes the old one.
      if (p[1].revents & POLLIN) {
        if (conn >= 0) close(conn);
        conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0 && !greeting_.empty()) send(conn, greeting_.data(), greeting_.size(), 0);
        continue;
      }
      if (conn >= 0 && p[2].revents) {
        // SOCK_SEQPACKET keeps record boundaries, so one recv takes one whole request and needs no
        // loop to gather the pieces.
        Bytes record(protocol::kMaxMessageSize);
        const ssize_t n = recv(conn, record.data(), record.size(), 0);
        if (n <= 0) {
          close(conn);
          conn = -1;
          continue;
        }
        record.resize(static_cast<std::size_t>(n));
        {
          // The request is stored before it is answered, so a test whose call got a reply finds
          // that request in the list. The lock is released before answer_ runs.
          std::lock_guard lock(mutex_);
          requests_.push_back(record);
        }
        const std::optional<Bytes> reply = answer_(record);
        if (reply && reply->empty()) {
          close(conn);
          conn = -1;
        } else if (reply) {
          // MSG_NOSIGNAL turns a write to a client that has gone into an error; SIGPIPE would end
          // the whole test program.
          send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
        }
      }
    }
    if (conn >= 0) close(conn);
  }

  Bytes greeting_;
  Answer answer_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Bytes> requests_;
};

// Answers ok with the request's input as output, cut to the size the request asked for.
std::optional<Bytes> Echo(const Bytes& record) {
  const auto request = protocol::ParseRequest(record);
  if (!request) return protocol::EncodeReply(protocol::Status::kMalformed, {});
  // Six input bytes with an output_size of 4 give the first four. Ten bytes of room for six give
  // all six, since first() must not be asked for more than the input holds.
  const auto output =
      request->input.first(std::min<std::size_t>(request->input.size(), request->output_size));
  return protocol::EncodeReply(protocol::Status::kOk, output);
}

// Short enough that a case which has to wait for a silent service still ends well inside the
// tests' 2 s bounds.
const SocketDevice::Timing kQuick{300ms, 300ms};

// dir_, device_ and path_ must stay in this order, as each initializer uses the member above it.
class SocketDeviceTest : public ::testing::Test {
 protected:
  fakes::TempDirectory dir_;
  SocketDevice device_{dir_.path(), kQuick};
  std::string path_ = device_.DevicePath("quenlarbix");
};

TEST_F(SocketDeviceTest, TheDevicePathIsTheServiceNameInTheRuntimeDirectory) {
  EXPECT_EQ(path_, dir_ / "quenlarbix");
  // None of these is a plain file name: accepted, "../quenlarbix" would lead out of the runtime
  // directory.
  for (const char* bad : {"", "..", "a/b", "../quenlarbix"}) {
    EXPECT_EQ(device_.DevicePath(bad), "") << bad;
  }
  EXPECT_EQ(SocketDevice("").DevicePath("quenlarbix"), "");
}

TEST_F(SocketDeviceTest, OnlyAnAdmittingGreetingOpensTheDevice) {
  EXPECT_EQ(device_.Open(path_), Device::kInvalidHandle) << "nothing there";
  struct Case {
    const char* what;
    Bytes greeting;
    bool opens;
  };
  Bytes wrong_version = protocol::EncodeGreeting(protocol::Verdict::kAdmitted);
  // Changes one byte of a greeting that would otherwise admit, so a refusal can come from nothing
  // else.
  wrong_version[4] = 9;
  const Case cases[] = {
      {"admitted", protocol::EncodeGreeting(protocol::Verdict::kAdmitted), true},
      {"busy", protocol::EncodeGreeting(protocol::Verdict::kBusy), false},
      {"denied", protocol::EncodeGreeting(protocol::Verdict::kDenied), false},
      {"an unknown verdict", protocol::EncodeGreeting(static_cast<protocol::Verdict>(7)), false},
      {"a greeting of another version", wrong_version, false},
      {"a reply instead of a greeting", protocol::EncodeReply(protocol::Status::kOk, {}), false},
      {"silence", {}, false},
  };
  for (const Case& c : cases) {
    ScriptedService service(path_, c.greeting, Echo);
    const auto started = std::chrono::steady_clock::now();
    const Device::Handle handle = device_.Open(path_);
    EXPECT_EQ(handle != Device::kInvalidHandle, c.opens) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
    if (handle != Device::kInvalidHandle) device_.Close(handle);
    // Closing a Unix socket leaves its file, and bind fails on an existing path, so the next case
    // needs it gone.
    unlink(path_.c_str());
  }
}

TEST_F(SocketDeviceTest, AControlCallIsOneRequestAndOneReply) {
  ScriptedService service(path_, protocol::EncodeGreeting(protocol::Verdict::kAdmitted), Echo);
  const Device::Handle handle = device_.Open(path_);
  ASSERT_NE(handle, Device::kInvalidHandle);

  const Bytes input = {1, 2, 3, 4, 5, 6};
  Bytes output(4, 0xEE);
  std::uint32_t returned = 99;
  // The client passes the buffer size along as output_size, so Echo sends back four of the six
  // bytes.
  ASSERT_TRUE(device_.Control(handle, 0x4322A0C8, input.data(), input.size(), output.data(),
                              output.size(), &returned));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(output, (Bytes{1, 2, 3, 4}));

  // No data either way, and an output buffer bigger than any reply.
  ASSERT_TRUE(device_.Control(handle, 0x432220C0, nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(returned, 0u);
  Bytes big(1 << 20);
  ASSERT_TRUE(device_.Control(handle, 0x432220CC, nullptr, 0, big.data(), big.size(), &returned));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto first = protocol::ParseRequest(requests[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code, 0x4322A0C8u);
  EXPECT_EQ(first->output_size, 4u);
  EXPECT_EQ(Bytes(first->input.begin(), first->input.end()), input);
  // The buffer is 1,048,576 bytes, yet the request asks for kMaxPayload: the client caps the size
  // it sends.
  EXPECT_EQ(protocol::ParseRequest(requests[2])->output_size, protocol::kMaxPayload);
  device_.Close(handle);
}

TEST_F(SocketDeviceTest, MisbehavingServicesFailTheCallWithoutHangingOrOverrunning) {
  struct Case {
    const char* what;
    ScriptedService::Answer answer;
    bool handle_survives;  // a later call on the same handle may still succeed
  };
  // Each answer replaces the first reply. The nine bytes of 0x77 are one more than the eight-byte
  // buffer holds. The first two replies are well formed, so the connection is still in step after
  // them and the handle stays usable.
  const Case cases[] = {
      {"a refusal",
       [](const Bytes&) { return protocol::EncodeReply(protocol::Status::kBadInputSize, {}); },
       true},
      {"more output than the buffer holds",
       [](const Bytes&) { return protocol::EncodeReply(protocol::Status::kOk, Bytes(9, 0x77)); },
       true},
      {"no reply", [](const Bytes&) { return std::nullopt; }, false},
      {"a closed connection", [](const Bytes&) { return Bytes{}; }, false},
      {"a malformed reply", [](const Bytes&) { return Bytes(30, 0x42); }, false},
      {"a greeting instead of a reply",
       [](const Bytes&) { return protocol::EncodeGreeting(protocol::Verdict::kAdmitted); }, false},
  };
  for (const Case& c : cases) {
    // Declared before service, so it outlives the thread that counts with it: the service's
    // destructor joins that thread first.
    std::atomic<int> calls = 0;
    ScriptedService service(path_, protocol::EncodeGreeting(protocol::Verdict::kAdmitted),
                            [&](const Bytes& record) {
                              // Only the first call misbehaves.
                              return calls++ == 0 ? c.answer(record) : Echo(record);
                            });
    const Device::Handle handle = device_.Open(path_);
    ASSERT_NE(handle, Device::kInvalidHandle) << c.what;
    Bytes output(8, 0xEE);
    std::uint32_t returned = 99;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(device_.Control(handle, 1, nullptr, 0, output.data(), output.size(), &returned))
        << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.what;
    EXPECT_EQ(returned, 0u) << c.what;
    // Even the nine-byte reply leaves the buffer as it was; nothing is copied in part.
    EXPECT_EQ(output, Bytes(8, 0xEE)) << c.what;
    // After a lost or garbled reply the stream is out of step: the handle must not take a late
    // reply for the answer to its next request.
    EXPECT_EQ(device_.Control(handle, 1, nullptr, 0, output.data(), output.size(), &returned),
              c.handle_survives)
        << c.what;
    device_.Close(handle);
    unlink(path_.c_str());
  }
}

TEST_F(SocketDeviceTest, RefusesCallsItCannotMakeWithoutSending) {
  ScriptedService service(path_, protocol::EncodeGreeting(protocol::Verdict::kAdmitted), Echo);
  const Device::Handle handle = device_.Open(path_);
  ASSERT_NE(handle, Device::kInvalidHandle);
  Bytes too_big(protocol::kMaxPayload + 1);
  std::uint32_t returned = 0;
  // One byte over the payload limit, then a size of 4 with a null pointer for input and for
  // output, then no handle at all.
  EXPECT_FALSE(device_.Control(handle, 1, too_big.data(), too_big.size(), nullptr, 0, &returned));
  EXPECT_FALSE(device_.Control(handle, 1, nullptr, 4, nullptr, 0, &returned));
  EXPECT_FALSE(device_.Control(handle, 1, nullptr, 0, nullptr, 4, &returned));
  EXPECT_FALSE(device_.Control(Device::kInvalidHandle, 1, nullptr, 0, nullptr, 0, &returned));
  EXPECT_TRUE(service.requests().empty());
  device_.Close(handle);
}

TEST_F(SocketDeviceTest, AServiceAnswersWhateverItsVerdict) {
  // Nothing listens yet. A busy service below counts as answering, although Open refuses its
  // greeting.
  EXPECT_FALSE(DeviceAnswers(path_, 200ms));
  ScriptedService busy(path_, protocol::EncodeGreeting(protocol::Verdict::kBusy), Echo);
  EXPECT_TRUE(DeviceAnswers(path_, 200ms));
}

}  // namespace
}  // namespace tarnovelle::platform
