/*
 * Checks by owner, mode and file type whether a directory or file can be relied on, and reads or
 * re-modes files under the same caution. The directory check looks at a path, while the two file
 * functions first open a descriptor and then examine that, so a name swapped in between cannot
 * change what they act on. Failures come back as text for the log, except when marking a socket,
 * which gives up silently.
 */
#include "quenlarbix/private_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quenlarbix {

bool IsPrivateDirectory(const std::string& path, std::string* error) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the symbolic link would pass as a
  // directory.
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

OwnFile ReadOwnFile(const std::string& path, std::size_t max_bytes, FileTrust trust) {
  OwnFile file;
  // Sets the outcome in file itself and returns a copy, so each refusal is a single return
  // statement.
  const auto refuse = [&](std::string why) {
    file.result = OwnFile::Result::kRefused;
    file.error = path + " " + std::move(why);
    return file;
  };
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (trust == FileTrust::kSecret ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) {
      file.result = OwnFile::Result::kMissing;
      file.error = "cannot open " + path + ": " + std::strerror(errno);
      return file;
    }
    // O_NOFOLLOW's answer for a link is ELOOP, which says nothing useful to an administrator.
    if (errno == ELOOP && trust == FileTrust::kSecret) {
      return refuse("is a symbolic link; name the file itself");
    }
    // result is still kRefused, its initial value, so only ENOENT is told apart as missing.
    file.error = "cannot open " + path + ": " + std::strerror(errno);
    return file;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
    why = "belongs to user " + std::to_string(st.st_uid) + ", neither root nor the service's user";
  } else if (trust == FileTrust::kSecret && (st.st_mode & 077) != 0) {
    // Any group or other bit refuses a secret: 0640 & 077 leaves 040, while 0600 leaves 0.
    // Settings at 0644 pass, since only write bits count there.
    why = "can be read by others than its owner (chmod 600 it)";
  } else if (trust == FileTrust::kSettings && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "may be written by other users, who could steer the service (chmod go-w it)";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    why = "holds " + std::to_string(st.st_size) + " bytes, more than the " +
          std::to_string(max_bytes) + " it may";
  } else {
    // The size may still grow between fstat and read: one byte more than allowed tells.
    file.text.resize(max_bytes + 1);
    std::size_t got = 0;
    // read may return less than asked, so the loop goes on until end of file, an error or a full
    // buffer. With max_bytes 10 the buffer holds 11, and got reaching 11 means the file is too
    // large.
    while (got < file.text.size()) {
      const ssize_t n = read(fd, file.text.data() + got, file.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::string("cannot be read: ") + std::strerror(errno);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    file.text.resize(got);
    if (why.empty() && got > max_bytes) {
      why = "holds more than the " + std::to_string(max_bytes) + " bytes it may";
    }
  }
  close(fd);
  if (!why.empty()) {
    // Whatever was read before the failure is dropped, so a refused file never hands out partial
    // text.
    file.text.clear();
    return refuse(std::move(why));
  }
  file.result = OwnFile::Result::kRead;
  return file;
}

void MarkOwnSocketKept(const std::string& path) {
  // O_PATH gives a handle on the inode without opening it for reading or writing, which a socket
  // file would refuse.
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
