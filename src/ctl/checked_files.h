// The settings files as the headless tool reaches them. The stores report no file failure, which
// suits a window that carries on; a command has to know. This layer tells a file that exists but
// cannot be opened from a missing one, refuses to create anything while a read-only command runs,
// and notes every create or write that did not land.
#pragma once

#include <map>
#include <memory>
#include <optional>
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

  // Something is in the file's place but could not be opened for reading and writing.
  bool Unopenable(const std::string& path) const { return unopenable_.count(path) != 0; }
  // A create or a write for this file failed or fell short since the last Forget.
  bool WriteFailed(const std::string& path) const { return write_failed_.count(path) != 0; }
  // How many bytes the reads of this file gave since the last Forget; none when it was not read.
  std::optional<std::size_t> BytesRead(const std::string& path) const;
  void Forget(const std::string& path);

 private:
  class File;

  platform::ExclusiveFileSystem& inner_;
  bool read_only_ = true;
  std::set<std::string> unopenable_;
  std::set<std::string> write_failed_;
  std::map<std::string, std::size_t> bytes_read_;
};

// Why the file at path could not be opened, as the end of a sentence: "it is a symbolic link,
// which is never followed", "it is read-only, or another program holds it", ...
std::string UnopenableReason(const std::string& path);

// For root: why the settings directory is unfit to hold files that root writes and sends to the
// service (another user could plant or swap a file there), as one sentence; none when it is fit.
// The directory and every directory above it must belong to root (or this user) and be writable
// by nobody else, unless the sticky bit keeps others from renaming what is not theirs.
std::optional<std::string> UnsafeSettingsDirectory(const std::string& directory);

}  // namespace tarnovelle::ctl
