#include "platform/linux/linux_instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/runtime_paths.h"

namespace tarnovelle::platform {

LinuxInstanceGuard::LinuxInstanceGuard(std::string runtime_directory)
    : directory_(std::move(runtime_directory)) {}

LinuxInstanceGuard::~LinuxInstanceGuard() { Close(); }

InstanceGuard::CreateResult LinuxInstanceGuard::Create(std::string_view name) {
  Close();
  if (directory_.empty() || !IsSafeFileName(name)) return CreateResult::kFailed;
  const std::string path = directory_ + "/" + std::string(name);
  // O_NOFOLLOW: a link planted under the guard's name must not make us create or lock a file
  // somewhere else.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return CreateResult::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? CreateResult::kAlreadyExisted : CreateResult::kFailed;
  }
  // The file is never removed, so that two instances always lock the same file. The sticky bit
  // keeps the runtime directory's periodic clean-up away from it.
  fchmod(fd, S_ISVTX | 0600);
  fd_ = fd;
  return CreateResult::kCreated;
}

void LinuxInstanceGuard::Release() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

void LinuxInstanceGuard::Close() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

}  // namespace tarnovelle::platform
