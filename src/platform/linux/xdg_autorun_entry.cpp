#include "platform/linux/xdg_autorun_entry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

std::string XdgAutorunEntry::EntryPath(std::string_view value_name) const {
  std::string path = directory_;
  if (!path.empty() && path.back() != '/') path += '/';
  path += value_name;
  path += ".desktop";
  return path;
}

bool XdgAutorunEntry::DirectoryOpens() const {
  struct stat st {};
  return !directory_.empty() && ::stat(directory_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(directory_.c_str(), W_OK | X_OK) == 0;
}

AutorunEntry::Result XdgAutorunEntry::Write(std::string_view value_name,
                                            std::string_view executable_path) {
  if (!DirectoryOpens()) return Result::kNoList;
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
  // half of one.
  const std::string path = EntryPath(value_name);
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Result::kWriteFailed;
  bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, entry) && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return Result::kDone;
  ::unlink(temporary.c_str());
  return Result::kWriteFailed;
}

AutorunEntry::Result XdgAutorunEntry::Delete(std::string_view value_name) {
  if (!DirectoryOpens()) return Result::kNoList;
  if (value_name.empty() || value_name.find('/') != std::string_view::npos) return Result::kDone;
  if (::unlink(EntryPath(value_name).c_str()) == 0 || errno == ENOENT) return Result::kDone;
  return Result::kWriteFailed;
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
