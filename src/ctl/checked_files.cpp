#include "ctl/checked_files.h"

#include <sys/stat.h>

namespace tarnovelle::ctl {

class CheckedFileSystem::File : public platform::ExclusiveFile {
 public:
  File(std::unique_ptr<platform::ExclusiveFile> inner, CheckedFileSystem& owner, std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}

  std::size_t Read(void* buffer, std::size_t size) override { return inner_->Read(buffer, size); }
  std::size_t Write(const void* buffer, std::size_t size) override {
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
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) unopenable_.insert(path);
    return nullptr;
  }
  unopenable_.erase(path);
  return std::make_unique<File>(std::move(file), *this, path);
}

std::unique_ptr<platform::ExclusiveFile> CheckedFileSystem::Create(const std::string& path) {
  if (read_only_) return nullptr;
  auto file = inner_.Create(path);
  if (!file) {
    write_failed_.insert(path);
    return nullptr;
  }
  return std::make_unique<File>(std::move(file), *this, path);
}

void CheckedFileSystem::Forget(const std::string& path) {
  unopenable_.erase(path);
  write_failed_.erase(path);
}

}  // namespace tarnovelle::ctl
