#include "quenlarbix/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quenlarbix {

namespace {

bool LockWhole(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

PidFileLock::Result PidFileLock::Acquire(const std::string& path) {
  Release();
  // A holder that ends removes the file before it drops the lock, so the file we lock may already
  // be gone from its name; then nobody looking at the name would see our lock, and we try again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Result::kFailed;
    if (!LockWhole(fd)) {
      const int error = errno;
      close(fd);
      return error == EACCES || error == EAGAIN ? Result::kHeldElsewhere : Result::kFailed;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(fd, &held) != 0) {
      close(fd);
      return Result::kFailed;
    }
    if (stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    // The sticky bit keeps the runtime directory's periodic clean-up away from the file.
    fchmod(fd, S_ISVTX | 0644);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 ||
        write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
      // The lock is what counts; a pid that could not be written only misleads a human reader.
      [[maybe_unused]] const int ignored = ftruncate(fd, 0);
    }
    fd_ = fd;
    path_ = path;
    return Result::kHeld;
  }
  return Result::kFailed;
}

void PidFileLock::Release() {
  if (fd_ < 0) return;
  unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace quenlarbix
