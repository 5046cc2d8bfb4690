#include "platform/linux/runtime_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "driver/device_protocol.h"

namespace tarnovelle::platform {

namespace {

// An environment value that names an absolute path; relative values are invalid for XDG and
// ignored.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

std::string HomeDirectory() {
  if (std::string home = AbsoluteEnv("HOME"); !home.empty()) return home;
  const passwd* pw = getpwuid(geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool EnsurePrivateDirectory(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // Parents first, each made private as XDG asks for directories it has to create.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 022) == 0;
}

std::string UserRuntimeDirectory() {
  if (std::string dir = AbsoluteEnv("XDG_RUNTIME_DIR"); !dir.empty() && IsDirectory(dir)) {
    return dir;
  }
  if (geteuid() == 0) return "/run";
  // /tmp is shared with every user: the directory must be ours and closed, or another user could
  // have put it there to read or replace what we keep in it.
  const std::string fallback = "/tmp/tarnovelle-runtime-" + std::to_string(geteuid());
  return EnsurePrivateDirectory(fallback) ? fallback : std::string();
}

std::string ServiceRuntimeDirectory() {
  if (geteuid() == 0) return "/run/tarnovelle";
  const std::string base = UserRuntimeDirectory();
  return base.empty() ? std::string() : base + "/tarnovelle";
}

std::string ServiceStateDirectory() {
  if (geteuid() == 0) return "/var/lib/tarnovelle";
  if (std::string state = AbsoluteEnv("XDG_STATE_HOME"); !state.empty()) {
    return state + "/tarnovelle";
  }
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : home + "/.local/state/tarnovelle";
}

bool IsSafeFileName(std::string_view name) {
  return quenlarbix::protocol::IsValidServiceName(name);
}

}  // namespace tarnovelle::platform
