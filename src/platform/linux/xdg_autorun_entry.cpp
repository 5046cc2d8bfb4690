#include "platform/linux/xdg_autorun_entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/code_page.h"

namespace tarnovelle::platform {
namespace {

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

std::optional<std::string> DesktopExecValue(std::string_view executable_path) {
  if (executable_path.empty() || !IsValidUtf8(executable_path)) return std::nullopt;
  std::string quoted = "\"";
  for (char c : executable_path) {
    const auto b = static_cast<unsigned char>(c);
    // A value is one line without control characters, and a program name may not hold "=".
    if (b < 0x20 || b == 0x7F || c == '=') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // a lone % would start a field code
    quoted += c;
  }
  quoted += '"';
  // Readers undo the string escapes before the quoting, so every backslash is doubled once more.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

XdgAutorunEntry::XdgAutorunEntry(std::string autostart_directory)
    : directory_(std::move(autostart_directory)) {}

std::string XdgAutorunEntry::EntryName(std::string_view value_name) {
  return std::string(value_name) + ".desktop";
}

bool XdgAutorunEntry::MakeDirectory() const {
  if (directory_.empty() || directory_[0] != '/') return false;
  // The system-wide list is read by every user's session; a directory of one user's own is
  // private, as XDG asks of the directories it has to create.
  const mode_t mode = ::geteuid() == 0 && directory_.starts_with("/etc/") ? 0755 : 0700;
  std::string dir = directory_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

int XdgAutorunEntry::OpenDirectory() const {
  // Not through a symbolic link: the entry is written and deleted only in the directory named.
  const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::faccessat(fd, ".", W_OK | X_OK, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

AutorunEntry::Result XdgAutorunEntry::Write(std::string_view value_name,
                                            std::string_view executable_path) {
  if (!MakeDirectory()) return Result::kNoList;
  const int dir_fd = OpenDirectory();
  if (dir_fd < 0) return Result::kNoList;
  const Result result = WriteIn(dir_fd, value_name, executable_path);
  ::close(dir_fd);
  return result;
}

AutorunEntry::Result XdgAutorunEntry::WriteIn(int dir_fd, std::string_view value_name,
                                              std::string_view executable_path) const {
  const std::optional<std::string> exec = DesktopExecValue(executable_path);
  if (!exec || value_name.empty() || value_name.find('/') != std::string_view::npos) {
    return Result::kWriteFailed;
  }
  std::string entry = "[Desktop Entry]\nType=Application\nName=";
  entry += value_name;
  entry += "\nExec=";
  entry += *exec;
  entry += "\nTerminal=false\n";

  // Written beside the entry and renamed over it, so a failure leaves the old entry or none, never
  // half of one. The rename replaces a symbolic link in the entry's place instead of following it.
  const std::string name = EntryName(value_name);
  std::random_device random;
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temporary = name + suffix;
    fd = ::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Result::kWriteFailed;
  bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, entry) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0) {
    return Result::kDone;
  }
  ::unlinkat(dir_fd, temporary.c_str(), 0);
  return Result::kWriteFailed;
}

AutorunEntry::Result XdgAutorunEntry::Delete(std::string_view value_name) {
  // A list that is not there holds no entry: there is nothing to delete and nothing to make.
  struct stat st {};
  if (!directory_.empty() && ::lstat(directory_.c_str(), &st) != 0 && errno == ENOENT) {
    return Result::kDone;
  }
  const int dir_fd = OpenDirectory();
  if (dir_fd < 0) return Result::kNoList;
  Result result = Result::kDone;
  if (!value_name.empty() && value_name.find('/') == std::string_view::npos &&
      ::unlinkat(dir_fd, EntryName(value_name).c_str(), 0) != 0 && errno != ENOENT) {
    result = Result::kDeleteFailed;
  }
  ::close(dir_fd);
  return result;
}

std::string DefaultAutostartDirectory() {
  if (::geteuid() == 0) return "/etc/xdg/autostart";
  // Relative values of XDG_CONFIG_HOME are invalid and ignored.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/')
    return std::string(config_home) + "/autostart";
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/.config/autostart";
}

}  // namespace tarnovelle::platform
