// The single-instance guard as an exclusive flock on a lock file named after the guard in the
// user's runtime directory. The kernel drops the lock with the process, so a crash leaves no stale
// guard behind.
#pragma once

#include <string>
#include <string_view>

#include "platform/instance_guard.h"

namespace tarnovelle::platform {

class LinuxInstanceGuard : public InstanceGuard {
 public:
  // An empty directory makes every Create fail (kFailed).
  explicit LinuxInstanceGuard(std::string runtime_directory);
  ~LinuxInstanceGuard() override;
  LinuxInstanceGuard(const LinuxInstanceGuard&) = delete;
  LinuxInstanceGuard& operator=(const LinuxInstanceGuard&) = delete;

  CreateResult Create(std::string_view name) override;
  // Lets go of the lock; the file stays open until Close.
  void Release() override;
  void Close() override;

 private:
  std::string directory_;
  int fd_ = -1;
};

}  // namespace tarnovelle::platform
