/*
 * Wraps another file system and keeps, by path, what its callers do not report: files present but
 * not openable, failed creates and writes, and bytes read. Opened files come back inside a wrapper
 * that adds its results to the owner's records, so these outlast the file object until Forget
 * drops them. Two free functions at the end put into words why a path could not be opened or why a
 * directory is unfit.
 */
#include "ctl/checked_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace tarnovelle::ctl {

// Holds a reference to the file system that made it, so it must not outlive that object.
class CheckedFileSystem::File : public platform::ExclusiveFile {
 public:
  File(std::unique_ptr<platform::ExclusiveFile> inner, CheckedFileSystem& owner, std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}

  std::size_t Read(void* buffer, std::size_t size) override {
    const std::size_t read = inner_->Read(buffer, size);
    owner_.bytes_read_[path_] += read;
    return read;
  }
  std::size_t Write(const void* buffer, std::size_t size) override {
    // The read-only flag is looked up at each write, so setting it also stops files that are
    // already open. A refused write of one or more bytes counts as failed; a write of zero bytes
    // does not.
    const std::size_t written = owner_.read_only_ ? 0 : inner_->Write(buffer, size);
    if (written != size) owner_.write_failed_.insert(path_);
    return written;
  }

 private:
  std::unique_ptr<platform::ExclusiveFile> inner_;
  CheckedFileSystem& owner_;
  std::string path_;
};

std::unique_ptr<platform::ExclusiveFile> CheckedFileSystem::OpenExisting(const std::string& path) {
  auto file = inner_.OpenExisting(path);
  if (!file) {
    // lstat: a symbolic link in the file's place is there even when what it names is not.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) unopenable_.insert(path);
    return nullptr;
  }
  unopenable_.erase(path);
  // An opened file counts as read with 0 bytes, which tells an empty file from one never opened.
  // emplace keeps an existing count, so reads over several openings add up until Forget.
  bytes_read_.emplace(path, 0);
  return std::make_unique<File>(std::move(file), *this, path);
}

std::unique_ptr<platform::ExclusiveFile> CheckedFileSystem::Create(const std::string& path) {
  // Returns before anything is noted: a create refused for being read-only does not show up in
  // WriteFailed, unlike one that the inner file system failed.
  if (read_only_) return nullptr;
  auto file = inner_.Create(path);
  if (!file) {
    write_failed_.insert(path);
    return nullptr;
  }
  return std::make_unique<File>(std::move(file), *this, path);
}

std::optional<std::size_t> CheckedFileSystem::BytesRead(const std::string& path) const {
  const auto found = bytes_read_.find(path);
  if (found == bytes_read_.end()) return std::nullopt;
  return found->second;
}

void CheckedFileSystem::Forget(const std::string& path) {
  unopenable_.erase(path);
  write_failed_.erase(path);
  bytes_read_.erase(path);
}

// Examines the path anew, after the failed open, and goes from the file's type to its link count.
// The last answer is what remains when neither explains the failure.
std::string UnopenableReason(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "it cannot be examined";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link, which is never followed";
  if (S_ISDIR(st.st_mode)) return "it is a directory";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink > 1) {
    return "it has " + std::to_string(st.st_nlink) +
           " hard links, so writing it would change another file too";
  }
  return "it is read-only, or another program holds it";
}

std::optional<std::string> UnsafeSettingsDirectory(const std::string& directory) {
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) return std::nullopt;  // made later
  // With links resolved, cutting off the last name each time gives the real parents: /etc/app,
  // then /etc, then /.
  std::string path = resolved;
  const uid_t self = ::geteuid();
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string shown = first ? "the settings directory " + path
                                    : path + ", above the settings directory " + resolved + ",";
    if (st.st_uid != 0 && st.st_uid != self) {
      return shown + " belongs to user " + std::to_string(st.st_uid) +
             ", who could put a file there that would be written or sent to the service; use a "
             "directory that only root can change.";
    }
    // Mode 0775 or 0777 is reported, while 1777, as /tmp commonly has, passes because of its
    // sticky bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return shown + " may be written by " +
             ((st.st_mode & S_IWOTH) != 0 ? std::string("every user")
                                          : "group " + std::to_string(st.st_gid)) +
             ", who could put a file there that would be written or sent to the service; use a "
             "directory that only root can change.";
    }
    if (path == "/") return std::nullopt;
    const std::size_t slash = path.find_last_of('/');
    // A slash at position 0 means the parent is the root; substr would give an empty path there
    // and the loop would miss its end at "/".
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

}  // namespace tarnovelle::ctl
