#include "platform/linux/install_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarnovelle::platform {

namespace {

constexpr const char* kSystemSettingsDirectory = "/etc/tarnovelle/";

std::string WithSeparator(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* pw = getpwuid(geteuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

// Missing parents are made private, as XDG asks of directories it has to create; the settings
// directory itself too, except root's under /etc, which every administrator expects to read.
bool MakeDirectories(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    const std::string part = dir.substr(0, slash);
    const mode_t mode = slash + 1 == dir.size() && geteuid() == 0 ? 0755 : 0700;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsProgramOwnDirectory(const std::string& exe_dir) {
  if (exe_dir.empty() || exe_dir[0] != '/') return false;
  // Root may write anywhere, so for root only the place tells an installed copy apart.
  if (WithSeparator(exe_dir).starts_with("/usr/")) return false;
  struct stat st {};
  if (stat(exe_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() || faccessat(AT_FDCWD, exe_dir.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string InstalledSettingsDirectory() {
  if (geteuid() == 0) return kSystemSettingsDirectory;
  // Relative values of XDG_CONFIG_HOME are invalid and ignored.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') {
    return WithSeparator(config_home) + "tarnovelle/";
  }
  const std::string home = HomeDirectory();
  return home.empty() ? std::string() : WithSeparator(home) + ".config/tarnovelle/";
}

std::string SettingsDirectory(const std::string& exe_dir) {
  return SettingsDirectory(exe_dir, InstalledSettingsDirectory());
}

std::string SettingsDirectory(const std::string& exe_dir, const std::string& installed_dir) {
  // With nowhere else to go the files stay beside the program, where a load still finds the
  // defaults and nothing is written anywhere unexpected.
  if (IsProgramOwnDirectory(exe_dir) || installed_dir.empty() || installed_dir[0] != '/') {
    return WithSeparator(exe_dir);
  }
  const std::string dir = WithSeparator(installed_dir);
  MakeDirectories(dir);
  return dir;
}

}  // namespace tarnovelle::platform
