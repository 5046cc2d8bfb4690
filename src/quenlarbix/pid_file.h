// The lock by which the service manager tells that the service runs: a POSIX write lock over the
// whole pid file, held for the service's whole life. The kernel drops it when the process dies,
// and F_GETLK reports the holder's pid, so nobody has to trust the pid written in the file.
#pragma once

#include <string>

namespace quenlarbix {

class PidFileLock {
 public:
  enum class Result {
    kHeld,           // this process holds the lock and the file names its pid
    kHeldElsewhere,  // another live process holds it
    kFailed,         // the file cannot be created or locked
  };

  PidFileLock() = default;
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;
  ~PidFileLock() { Release(); }

  Result Acquire(const std::string& path);
  // Removes the file, then drops the lock. Does nothing when the lock is not held.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace quenlarbix
