// An in-memory settings file system. Files can be made read-only or held by another process, the
// create can be made to fail, and a file can fail after a number of bytes read or written, which
// gives the short transfers that a record file must survive. Like the real one, a file is open to
// one holder at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/exclusive_file.h"

namespace tarnovelle::fakes {

struct FakeFile {
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  std::vector<std::uint8_t> bytes;
  bool read_only = false;              // neither opened nor created over
  bool held_elsewhere = false;         // another process has it open without sharing
  std::size_t read_limit = kNoLimit;   // bytes one open may read before its reads fail
  std::size_t write_limit = kNoLimit;  // bytes one open may write before its writes fail
  bool open = false;                   // a file object of this fake holds it now
};

class FakeFileSystem : public platform::ExclusiveFileSystem {
 public:
  std::unique_ptr<platform::ExclusiveFile> OpenExisting(const std::string& path) override;
  std::unique_ptr<platform::ExclusiveFile> Create(const std::string& path) override;

  // Adds or replaces a file.
  FakeFile& Put(const std::string& path, std::vector<std::uint8_t> bytes = {});
  // Null when there is no such file.
  FakeFile* Find(const std::string& path);
  bool Exists(const std::string& path) const { return files_.count(path) != 0; }

  // Every create fails (a directory without write permission, a full disk).
  bool create_fails = false;
  // How often each operation was asked for, whether or not it succeeded.
  int open_calls = 0;
  int create_calls = 0;

 private:
  std::map<std::string, FakeFile> files_;  // map nodes stay put while a file object points in
};

}  // namespace tarnovelle::fakes
