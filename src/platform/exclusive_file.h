// Settings files: open for reading and writing without sharing. A file that is read-only or held
// by another process cannot be opened. Closing is the destruction of the file object.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tarnovelle::platform {

class ExclusiveFile {
 public:
  virtual ~ExclusiveFile() = default;
  // Read and write at the current position (which starts at byte 0). They return the number of
  // bytes transferred, which may be short; a failure transfers nothing more.
  virtual std::size_t Read(void* buffer, std::size_t size) = 0;
  virtual std::size_t Write(const void* buffer, std::size_t size) = 0;
};

class ExclusiveFileSystem {
 public:
  virtual ~ExclusiveFileSystem() = default;
  // An existing file; null when it is missing or cannot be opened for reading and writing.
  virtual std::unique_ptr<ExclusiveFile> OpenExisting(const std::string& path) = 0;
  // Creates the file, truncating one that exists; null when that fails.
  virtual std::unique_ptr<ExclusiveFile> Create(const std::string& path) = 0;
};

}  // namespace tarnovelle::platform
