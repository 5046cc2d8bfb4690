// The settings files as the headless tool reaches them. The stores report no file failure, which
// suits a window that carries on; a command has to know. This layer tells a file that exists but
// cannot be opened from a missing one, refuses to create anything while a read-only command runs,
// and notes every create or write that did not land.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/exclusive_file.h"

namespace tarnovelle::ctl {

class CheckedFileSystem : public platform::ExclusiveFileSystem {
 public:
  explicit CheckedFileSystem(platform::ExclusiveFileSystem& inner) : inner_(inner) {}

  // While read-only, Create and every write fail without touching the disk, so a missing file is
  // shown as the defaults and stays missing.
  void set_read_only(bool read_only) { read_only_ = read_only; }

  std::unique_ptr<platform::ExclusiveFile> OpenExisting(const std::string& path) override;
  std::unique_ptr<platform::ExclusiveFile> Create(const std::string& path) override;

  // The file is there but could not be opened for reading and writing (read-only, or locked).
  bool Unopenable(const std::string& path) const { return unopenable_.count(path) != 0; }
  // A create or a write for this file failed or fell short since the last Forget.
  bool WriteFailed(const std::string& path) const { return write_failed_.count(path) != 0; }
  void Forget(const std::string& path);

 private:
  class File;

  platform::ExclusiveFileSystem& inner_;
  bool read_only_ = true;
  std::set<std::string> unopenable_;
  std::set<std::string> write_failed_;
};

}  // namespace tarnovelle::ctl
