// Settings files on Linux: open(O_RDWR) plus an exclusive, non-blocking flock. Another holder of
// the lock, a file without write permission (also for root), a symbolic link, anything but a
// regular file, a file with a second hard link, or an error means "cannot be opened".
#pragma once

#include <memory>
#include <string>

#include "platform/exclusive_file.h"

namespace tarnovelle::platform {

class LinuxExclusiveFileSystem : public ExclusiveFileSystem {
 public:
  // Makes a write past the process's file-size limit fail like any other write instead of
  // ending the process (SIGXFSZ is ignored unless the program handles it itself).
  LinuxExclusiveFileSystem();
  std::unique_ptr<ExclusiveFile> OpenExisting(const std::string& path) override;
  // Takes the lock before truncating, so a file that someone else holds is never cut short.
  std::unique_ptr<ExclusiveFile> Create(const std::string& path) override;
};

}  // namespace tarnovelle::platform
