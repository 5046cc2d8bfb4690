// What the fault tests share: a Web server in a process of its own that can be killed and
// started again, the real quenlarbix run by the real service manager from a program directory of
// its own (with its quenlarbix.conf), plain HTTP clients with deadlines, other programs run with
// a bound, and the figures of a process read from /proc.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_channel.h"
#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "fakes/temp_directory.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"

namespace tarnovelle::fault {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits until the condition holds or the time is up; the last answer either way.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- /proc ---------------------------------------------------------------------------------

inline long StatusKb(pid_t pid, const char* field) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

inline long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

inline int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

inline bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// ---- sockets -------------------------------------------------------------------------------

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on the loopback address; port 0 lets the kernel choose.
inline int Listen(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = Loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 512) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A port that nobody listens on right now: the kernel's choice, given back at once.
inline std::uint16_t FreePort() {
  const int fd = Listen(0);
  const std::uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

inline int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends a connection with a reset instead of an orderly close.
inline void Reset(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

// Bytes [from, from + n) of every body the Web server sends.
inline std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(((from + i) * 7 + (from + i) / 251) % 256);
  return s;
}

// One response as a client saw it.
struct Fetched {
  int status = 0;             // 0 when no status line came
  std::size_t announced = 0;  // Content-Length
  std::string body;
  bool ended = false;  // the connection ended (orderly or not) before the deadline
  bool timed_out = false;
  bool complete() const { return status != 0 && body.size() == announced; }
};

// Reads one response from fd: its head, then the body up to its Content-Length, the
// connection's end or the deadline.
inline Fetched ReadResponse(int fd, Clock::time_point deadline) {
  Fetched fetched;
  std::string data;
  std::size_t head_end = std::string::npos;
  char buffer[65536];
  for (;;) {
    if (head_end != std::string::npos && data.size() - head_end >= fetched.announced) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      fetched.timed_out = true;
      break;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      fetched.ended = true;
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      const std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_end = end + 4;
      const std::string head = data.substr(0, head_end);
      if (head.rfind("HTTP/1.", 0) == 0 && head.size() > 12)
        fetched.status = std::stoi(head.substr(9, 3));
      const std::size_t length = head.find("Content-Length: ");
      if (length != std::string::npos) fetched.announced = std::stoull(head.substr(length + 16));
    }
  }
  if (head_end != std::string::npos) {
    fetched.body = data.substr(head_end, fetched.announced);
  }
  return fetched;
}

inline std::string Request(const std::string& host, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// One request on a fresh connection.
inline Fetched Get(std::uint16_t port, const std::string& host, const std::string& path,
                   std::chrono::milliseconds limit = 30s) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  Fetched fetched;
  if (SendAll(fd, Request(host, path))) fetched = ReadResponse(fd, Clock::now() + limit);
  close(fd);
  return fetched;
}

// ---- the Web server ------------------------------------------------------------------------

// A small HTTP/1.1 Web server in a child process, one thread per connection, keep-alive:
//   /bytes/N   N bytes of Pattern(), with Content-Length
//   /abort/N   announces 2N bytes, sends N, then resets the connection
//   anything else: 404
// Kill() ends it with SIGKILL, as a crash would; a new one may take the same port.
class WebServer {
 public:
  explicit WebServer(std::uint16_t port = 0) {
    const int fd = Listen(port);
    if (fd < 0) return;
    port_ = PortOf(fd);
    pid_ = fork();
    if (pid_ == 0) {
      // Nothing of the test's may stay open in here: a device connection held by this process
      // would outlive the test's own close.
      if (fd > 3) close_range(3, static_cast<unsigned>(fd) - 1, 0);
      close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
      Serve(fd);
      _exit(0);
    }
    close(fd);
  }
  ~WebServer() { Kill(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void Serve(int listener) {
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd] { Answer(fd); }).detach();
    }
  }

  static void Answer(int fd) {
    std::string data;
    char buffer[8192];
    for (;;) {
      std::size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = data.substr(0, end);
      data.erase(0, end + 4);
      const std::size_t space = head.find(' ');
      const std::string path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
      const auto number = [&](std::size_t prefix) { return std::stoull(path.substr(prefix)); };
      if (path.rfind("/bytes/", 0) == 0) {
        if (!Body(fd, number(7), number(7))) break;
      } else if (path.rfind("/abort/", 0) == 0) {
        Body(fd, 2 * number(7), number(7));
        Reset(fd);
        return;
      } else if (!SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {
        break;
      }
    }
    close(fd);
  }

  // A head announcing `announced` bytes, then the first `sent` of them.
  static bool Body(int fd, std::size_t announced, std::size_t sent) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(announced) + "\r\n\r\n";
    if (!SendAll(fd, head)) return false;
    for (std::size_t at = 0; at < sent; at += 16384) {
      if (!SendAll(fd, Pattern(std::min<std::size_t>(16384, sent - at), at))) return false;
    }
    return true;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---- other programs ------------------------------------------------------------------------

struct Exit {
  int status = -1;     // exit status, or -1
  int signal = 0;      // the signal that ended it, or 0
  std::string output;  // stdout and stderr together
};

// Starts a program with extra environment entries ("NAME=value"); its output goes to
// output_fd (or nowhere).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   int output_fd = -1, const std::function<void()>& in_child = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
  const int out = output_fd >= 0 ? output_fd : open("/dev/null", O_WRONLY);
  dup2(out, STDOUT_FILENO);
  dup2(out, STDERR_FILENO);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, STDIN_FILENO);
  if (in_child) in_child();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

inline Exit Wait(pid_t pid, std::chrono::milliseconds limit) {
  Exit result;
  int status = 0;
  const auto deadline = Clock::now() + limit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// Runs a program to its end (killed after `limit`) and keeps what it printed.
inline Exit RunProgram(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {},
                       std::chrono::milliseconds limit = 30s,
                       const std::function<void()>& in_child = {}) {
  char pattern[] = "/tmp/tarnovelle-fault-output-XXXXXX";
  const int out = mkstemp(pattern);
  unlink(pattern);
  Exit result = Wait(Spawn(argv, env, out, in_child), limit);
  lseek(out, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out, buffer, sizeof buffer)) > 0)
    result.output.append(buffer, static_cast<std::size_t>(n));
  close(out);
  return result;
}

// ---- the shaping service -------------------------------------------------------------------

// A program directory of its own (bin/) holding copies of quenlarbix and tarnovelle-ctl and the
// proxy's quenlarbix.conf, the service manager's state/ and run/, and a settings/ directory. The
// channel loads the service from bin/ as the controller would from its own directory.
class ServiceRig {
 public:
  explicit ServiceRig(const std::string& settings_lines = "") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(settings_);
    for (const char* program : {driver::kServiceName, "tarnovelle-ctl"}) {
      std::filesystem::copy_file(std::string(TARNOVELLE_BIN_DIR) + "/" + program, bin_ + program);
    }
    proxy_port_ = FreePort();
    std::ofstream(bin_ + "quenlarbix.conf")
        << "listen_address = 127.0.0.1\nlisten_port = " << proxy_port_ << "\n"
        << "admin_listen = 127.0.0.1:0\n"
        << settings_lines;
  }

  ~ServiceRig() {
    // Whatever a test left running ends with it.
    const pid_t pid = ServicePid();
    if (pid > 0 && services_.IsRunning(driver::kServiceName)) kill(pid, SIGKILL);
  }

  // Loads the service from bin/ and sends a block with one site, `host`, at `limit_kbps`.
  void Start(std::uint16_t web_port, std::uint32_t limit_kbps, const std::string& host = "a.test") {
    ASSERT_EQ(channel_.LoadDriver(driver::kServiceName, bin_), driver::kDone) << Log();
    ASSERT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0) << Log();
    Configure(web_port, limit_kbps, host);
  }

  void Configure(std::uint16_t web_port, std::uint32_t limit_kbps, const std::string& host) {
    driver::DriverConfig config = Block(web_port, limit_kbps, host);
    ASSERT_EQ(channel_.SendControl(driver::DriverSetConfig, &config, sizeof config), 0);
    const driver::ShapingFlag on = 1;
    ASSERT_EQ(channel_.SendControl(driver::DriverSetShapingFlag, &on, sizeof on), 0);
  }

  static driver::DriverConfig Block(std::uint16_t web_port, std::uint32_t limit_kbps,
                                    const std::string& host) {
    driver::DriverConfig config{};
    config.server_port = htons(web_port);
    config.site_count = 1;
    config.site_limits[0] = limit_kbps << 10;
    config.host_count = 1;
    std::memcpy(config.host_entries[0].host, host.data(),
                std::min(host.size(), driver::kHostNameWidth));
    config.host_entries[0].site_index = 0;
    return config;
  }

  pid_t ServicePid() const {
    const std::string text = ReadText(services_.PidFilePath(driver::kServiceName));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  std::string Log() const { return ReadText(services_.LogPath(driver::kServiceName)); }

  // What tarnovelle-ctl needs to meet this service rather than the system's.
  std::vector<std::string> CtlEnvironment() const {
    return {"TARNOVELLE_STATE_DIR=" + state_, "TARNOVELLE_RUNTIME_DIR=" + runtime_,
            "TARNOVELLE_AUTOSTART_DIR=" + dir_ / "autostart"};
  }
  std::vector<std::string> Ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {bin_ + "tarnovelle-ctl", "--dir", settings_});
    return args;
  }

  std::uint16_t proxy_port() const { return proxy_port_; }
  const std::string& bin() const { return bin_; }
  const std::string& settings() const { return settings_; }
  platform::LocalServiceManager& services() { return services_; }
  platform::SocketDevice& device() { return device_; }
  driver::DriverChannel& channel() { return channel_; }
  const fakes::TempDirectory& dir() const { return dir_; }

 private:
  fakes::TempDirectory dir_;
  std::string bin_ = dir_ / "bin/";
  std::string settings_ = dir_ / "settings/";
  std::string state_ = dir_ / "state";
  std::string runtime_ = dir_ / "run";
  std::uint16_t proxy_port_ = 0;
  platform::LocalServiceManager services_{state_, runtime_};
  platform::SocketDevice device_{runtime_};
  driver::DriverChannel channel_{services_, device_};
};

}  // namespace tarnovelle::fault
