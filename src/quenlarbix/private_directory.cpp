#include "quenlarbix/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quenlarbix {

bool IsPrivateDirectory(const std::string& path, std::string* error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    *error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory" + (S_ISLNK(st.st_mode) ? " but a symbolic link" : "");
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *error = path + " belongs to user " + std::to_string(st.st_uid) + ", who could replace what " +
             "the service keeps there";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = path + " may be written by other users, who could replace what the service keeps " +
             "there; make it mode 0700 or 0755";
    return false;
  }
  return true;
}

void MarkOwnSocketKept(const std::string& path) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid()) {
    // A descriptor opened with O_PATH takes no fchmod; its /proc link names that very inode.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    chmod(self.c_str(), S_ISVTX | 0600);
  }
  close(fd);
}

}  // namespace quenlarbix
