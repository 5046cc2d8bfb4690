#include "platform/linux/local_service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/linux/runtime_paths.h"
#include "platform/linux/socket_device.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRegistrationSize = 16 * 1024;
constexpr off_t kLogRotateSize = 1024 * 1024;

// Start types that the platform starts by itself: boot, system and automatic.
constexpr std::uint32_t kLastAutomaticStartType = 2;

const char* const kKeys[] = {"name",       "display_name",  "type",
                             "start_type", "error_control", "program"};

bool FitsOnOneLine(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) <= kMaxRegistrationSize) {
    std::string buffer(kMaxRegistrationSize + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
      if (n == 0 || have == buffer.size()) {
        // A file that grew past the cap while we read it is refused like a big one.
        if (have <= kMaxRegistrationSize) text = buffer.substr(0, have);
        break;
      }
    }
  }
  close(fd);
  return text;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The pid of the process that holds the lock on the pid file, 0 when nobody does. The kernel
// tells the holder, so a stale pid written in the file can never be mistaken for a live service.
pid_t LockHolder(const std::string& pid_path) {
  const int fd = open(pid_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock query {};
  query.l_type = F_RDLCK;
  query.l_whence = SEEK_SET;
  const bool asked = fcntl(fd, F_GETLK, &query) == 0;
  close(fd);
  return asked && query.l_type != F_UNLCK ? query.l_pid : 0;
}

// Waits until the process behind pidfd has ended; false when the deadline passes first.
bool WaitForExit(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Called through syscall(): the C library's declarations are not usable from C++ everywhere.
int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool SignalProcess(int pidfd, pid_t pid, int signal_number) {
  if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
  return kill(pid, signal_number) == 0;
}

// A descriptor whose closing cannot be forgotten on an early return.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
  bool Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
  }
};

}  // namespace

std::string FormatRegistration(const ServiceRegistration& r) {
  return "name=" + r.name + "\ndisplay_name=" + r.display_name +
         "\ntype=" + std::to_string(r.service_type) +
         "\nstart_type=" + std::to_string(r.start_type) +
         "\nerror_control=" + std::to_string(r.error_control) + "\nprogram=" + r.binary_path + "\n";
}

std::optional<ServiceRegistration> ParseRegistration(std::string_view text) {
  if (text.size() > kMaxRegistrationSize || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::string_view> values[std::size(kKeys)];
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq);
    const auto known = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (known == std::end(kKeys)) return std::nullopt;
    auto& slot = values[known - std::begin(kKeys)];
    if (slot) return std::nullopt;
    slot = line.substr(eq + 1);
  }
  if (!std::all_of(std::begin(values), std::end(values), [](const auto& v) { return v; })) {
    return std::nullopt;
  }
  const auto type = ParseNumber(*values[2]);
  const auto start_type = ParseNumber(*values[3]);
  const auto error_control = ParseNumber(*values[4]);
  if (!type || !start_type || !error_control) return std::nullopt;
  if (!IsSafeFileName(*values[0]) || values[5]->empty() || !FitsOnOneLine(*values[1])) {
    return std::nullopt;
  }
  ServiceRegistration r;
  r.name = *values[0];
  r.display_name = *values[1];
  r.service_type = *type;
  r.start_type = *start_type;
  r.error_control = *error_control;
  r.binary_path = *values[5];
  return r;
}

LocalServiceManager::LocalServiceManager(std::string state_directory, std::string runtime_directory,
                                         Timing timing)
    : state_(std::move(state_directory)), runtime_(std::move(runtime_directory)), timing_(timing) {}

std::string LocalServiceManager::RegistrationPath(std::string_view name) const {
  return IsSafeFileName(name) ? state_ + "/" + std::string(name) + ".service" : std::string();
}

std::string LocalServiceManager::LogPath(std::string_view name) const {
  return IsSafeFileName(name) ? state_ + "/" + std::string(name) + ".log" : std::string();
}

std::string LocalServiceManager::PidFilePath(std::string_view name) const {
  return IsSafeFileName(name) ? runtime_ + "/" + quenlarbix::protocol::PidFileName(name)
                              : std::string();
}

bool LocalServiceManager::IsRunning(std::string_view name) const {
  return IsSafeFileName(name) && LockHolder(PidFilePath(name)) != 0;
}

const LocalServiceManager::Entry* LocalServiceManager::Find(Handle handle, bool manager) const {
  const auto it = handles_.find(handle);
  return it != handles_.end() && it->second.manager == manager ? &it->second : nullptr;
}

ServiceControl::Handle LocalServiceManager::Add(Entry entry) {
  const Handle handle = next_handle_++;
  handles_.emplace(handle, std::move(entry));
  return handle;
}

// The manager's own words go to the service's log, beside what the program itself wrote: that is
// where an administrator looks when a start failed.
void LocalServiceManager::Note(const std::string& name, const std::string& text) const {
  const int fd = open(LogPath(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  WriteAll(fd, "service manager " + std::string(stamp) + " " + name + ": " + text + "\n");
  close(fd);
}

ServiceControl::Handle LocalServiceManager::OpenManager(std::uint32_t) {
  if (state_.empty() || runtime_.empty()) return kNoHandle;
  if (!EnsurePrivateDirectory(state_) || access(state_.c_str(), W_OK) != 0) return kNoHandle;
  if (!EnsurePrivateDirectory(runtime_) || access(runtime_.c_str(), W_OK) != 0) return kNoHandle;
  const Handle handle = Add({true, {}});
  StartAutomaticServices();
  return handle;
}

void LocalServiceManager::StartAutomaticServices() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(state_, ec)) {
    const std::filesystem::path& path = item.path();
    if (path.extension() == ".service") names.push_back(path.stem().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!IsSafeFileName(name)) continue;
    const auto text = ReadSmallFile(RegistrationPath(name));
    const auto registration = text ? ParseRegistration(*text) : std::nullopt;
    if (!registration || registration->name != name) continue;
    if (registration->start_type > kLastAutomaticStartType || IsRunning(name)) continue;
    Start(name, *registration);
  }
}

ServiceControl::Handle LocalServiceManager::OpenService(Handle manager, std::string_view name,
                                                        std::uint32_t) {
  if (!Find(manager, true) || !IsSafeFileName(name)) return kNoHandle;
  const auto text = ReadSmallFile(RegistrationPath(name));
  const auto registration = text ? ParseRegistration(*text) : std::nullopt;
  if (!registration || registration->name != name) return kNoHandle;
  return Add({false, std::string(name)});
}

ServiceControl::Handle LocalServiceManager::CreateService(Handle manager,
                                                          const ServiceRegistration& registration) {
  if (!Find(manager, true) || !IsSafeFileName(registration.name) ||
      !FitsOnOneLine(registration.display_name) || !FitsOnOneLine(registration.binary_path) ||
      registration.binary_path.empty()) {
    return kNoHandle;
  }
  const std::string& name = registration.name;
  // Written whole under a name no service can have, then linked into place: the link fails when
  // a registration exists, and nobody ever sees half a file.
  const std::string temporary = state_ + "/." + name + "." + std::to_string(getpid()) + ".tmp";
  unlink(temporary.c_str());
  Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return kNoHandle;
  const bool written = WriteAll(fd.get(), FormatRegistration(registration)) && fsync(fd.get()) == 0;
  fd.Reset();
  const bool linked = written && link(temporary.c_str(), RegistrationPath(name).c_str()) == 0;
  unlink(temporary.c_str());
  if (!linked) return kNoHandle;
  return Add({false, name});
}

bool LocalServiceManager::StartService(Handle service) {
  const Entry* entry = Find(service, false);
  if (!entry) return false;
  const std::string name = entry->service;
  const auto text = ReadSmallFile(RegistrationPath(name));
  const auto registration = text ? ParseRegistration(*text) : std::nullopt;
  if (!registration || registration->name != name) return false;
  // Windows refuses to start a service that runs; so do we.
  if (IsRunning(name)) return false;
  return Start(name, *registration);
}

bool LocalServiceManager::Start(const std::string& name, const ServiceRegistration& registration) {
  const std::string& program = registration.binary_path;
  if (program.front() != '/') {
    Note(name, "not started: the program path is not absolute: " + program);
    return false;
  }

  // Not running, so a socket left at the device's name is stale and would answer nothing.
  const std::string device_path = runtime_ + "/" + name;
  struct stat st {};
  if (lstat(device_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(device_path.c_str());

  const std::string log_path = LogPath(name);
  if (stat(log_path.c_str(), &st) == 0 && st.st_size > kLogRotateSize) {
    rename(log_path.c_str(), (log_path + ".old").c_str());
  }
  Fd log_fd(open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  Fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe exec_status;  // the program's errno when it could not be run; closed by a good exec
  Pipe pid_report;   // the service's pid, from the intermediate process
  Pipe release;      // lets the intermediate process end once we watch the service
  if (log_fd.get() < 0 || null_fd.get() < 0 || !exec_status.Open() || !pid_report.Open() ||
      !release.Open()) {
    Note(name, "not started: " + std::string(std::strerror(errno)));
    return false;
  }

  // Everything the children need is prepared here: after fork in a process that may have other
  // threads, only async-signal-safe calls are allowed.
  std::vector<std::string> args = {program, std::string(quenlarbix::protocol::kRuntimeDirOption),
                                   runtime_, std::string(quenlarbix::protocol::kServiceNameOption),
                                   name};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The state directory reaches the service as systemd hands it over, so that it keeps its last
  // configuration in the same place under either manager.
  std::string state_variable = "STATE_DIRECTORY=" + state_;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("STATE_DIRECTORY=")) envp.push_back(*e);
  }
  envp.push_back(state_variable.data());
  envp.push_back(nullptr);

  const pid_t intermediate = fork();
  if (intermediate < 0) {
    Note(name, "not started: fork: " + std::string(std::strerror(errno)));
    return false;
  }
  if (intermediate == 0) {
    // A session of its own: no terminal, and no signal meant for the controller's process group.
    setsid();
    const pid_t service_pid = fork();
    if (service_pid == 0) {
      dup2(null_fd.get(), STDIN_FILENO);
      dup2(log_fd.get(), STDOUT_FILENO);
      dup2(log_fd.get(), STDERR_FILENO);
      // Descriptors the controller opened without close-on-exec must not leak into the service.
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      if (chdir("/") != 0) _exit(127);
      execve(program.c_str(), argv.data(), envp.data());
      const int error = errno;
      [[maybe_unused]] ssize_t w = write(exec_status.write_end.get(), &error, sizeof error);
      _exit(127);
    }
    [[maybe_unused]] ssize_t w =
        write(pid_report.write_end.get(), &service_pid, sizeof service_pid);
    // Until we read a byte (or the parent is gone), the service stays our child and so cannot be
    // reaped and its pid reused while the parent takes a pidfd for it.
    char byte;
    close(release.write_end.get());
    [[maybe_unused]] ssize_t r = read(release.read_end.get(), &byte, 1);
    _exit(0);
  }

  exec_status.write_end.Reset();
  pid_report.write_end.Reset();
  release.read_end.Reset();
  pid_t service_pid = -1;
  ssize_t got;
  do {
    got = read(pid_report.read_end.get(), &service_pid, sizeof service_pid);
  } while (got < 0 && errno == EINTR);
  Fd pidfd(got == sizeof service_pid && service_pid > 0 ? OpenPidfd(service_pid) : -1);
  release.write_end.Reset();
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof service_pid || service_pid <= 0) {
    Note(name, "not started: fork failed");
    return false;
  }

  const auto deadline = Clock::now() + timing_.start;
  bool executed = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      // A program that never answers is ended here, or every later open would start another.
      SignalProcess(pidfd.get(), service_pid, SIGKILL);
      Note(name, "not started: the device did not answer within " +
                     std::to_string(timing_.start.count()) + " ms");
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd watch[2] = {{executed ? -1 : exec_status.read_end.get(), POLLIN, 0},
                       {pidfd.get(), POLLIN, 0}};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), executed ? 20 : 200));
    if (poll(watch, 2, wait_ms) < 0 && errno != EINTR) return false;
    if (!executed && (watch[0].revents & (POLLIN | POLLHUP))) {
      int error = 0;
      const ssize_t n = read(exec_status.read_end.get(), &error, sizeof error);
      if (n == sizeof error) {
        Note(name, "not started: cannot run " + program + ": " + std::strerror(error));
        return false;
      }
      if (n == 0) executed = true;
    }
    if (watch[1].revents & POLLIN) {
      Note(name, "not started: the program ended before its device answered");
      return false;
    }
    if (executed && DeviceAnswers(device_path, std::min(left, std::chrono::milliseconds(500)))) {
      return true;
    }
  }
}

bool LocalServiceManager::StopService(Handle service) {
  const Entry* entry = Find(service, false);
  if (!entry) return false;
  const std::string pid_path = PidFilePath(entry->service);
  const pid_t pid = LockHolder(pid_path);
  if (pid <= 0) return false;
  // The pidfd pins the process; the second look makes sure it is still the lock's holder, so the
  // signal cannot reach a process that merely inherited a reused pid.
  Fd pidfd(OpenPidfd(pid));
  if (LockHolder(pid_path) != pid) return false;
  const auto deadline = Clock::now() + timing_.stop;
  if (!SignalProcess(pidfd.get(), pid, SIGTERM)) return false;
  if (pidfd.get() >= 0) return WaitForExit(pidfd.get(), deadline);
  while (Clock::now() < deadline) {
    if (LockHolder(pid_path) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool LocalServiceManager::DeleteService(Handle service) {
  const Entry* entry = Find(service, false);
  return entry && unlink(RegistrationPath(entry->service).c_str()) == 0;
}

void LocalServiceManager::CloseHandle(Handle handle) { handles_.erase(handle); }

}  // namespace tarnovelle::platform
