#include "fake_file_system.h"

#include <algorithm>
#include <cstring>

namespace tarnovelle::fakes {
namespace {

class FakeOpenFile : public platform::ExclusiveFile {
 public:
  explicit FakeOpenFile(FakeFile& file) : file_(file) { file_.open = true; }
  ~FakeOpenFile() override { file_.open = false; }
  FakeOpenFile(const FakeOpenFile&) = delete;
  FakeOpenFile& operator=(const FakeOpenFile&) = delete;

  std::size_t Read(void* buffer, std::size_t size) override {
    const std::size_t available =
        position_ < file_.bytes.size() ? file_.bytes.size() - position_ : 0;
    std::size_t count = std::min(size, available);
    count = std::min(count, Remaining(file_.read_limit, read_));
    if (count > 0) std::memcpy(buffer, file_.bytes.data() + position_, count);
    position_ += count;
    read_ += count;
    return count;
  }

  std::size_t Write(const void* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, Remaining(file_.write_limit, written_));
    if (position_ + count > file_.bytes.size()) file_.bytes.resize(position_ + count);
    if (count > 0) std::memcpy(file_.bytes.data() + position_, buffer, count);
    position_ += count;
    written_ += count;
    return count;
  }

 private:
  static std::size_t Remaining(std::size_t limit, std::size_t used) {
    return limit > used ? limit - used : 0;
  }

  FakeFile& file_;
  std::size_t position_ = 0;
  std::size_t read_ = 0;
  std::size_t written_ = 0;
};

bool Available(const FakeFile& file) {
  return !file.read_only && !file.held_elsewhere && !file.open;
}

}  // namespace

std::unique_ptr<platform::ExclusiveFile> FakeFileSystem::OpenExisting(const std::string& path) {
  ++open_calls;
  FakeFile* file = Find(path);
  if (file == nullptr || !Available(*file)) return nullptr;
  return std::make_unique<FakeOpenFile>(*file);
}

std::unique_ptr<platform::ExclusiveFile> FakeFileSystem::Create(const std::string& path) {
  ++create_calls;
  if (create_fails) return nullptr;
  FakeFile* file = Find(path);
  if (file == nullptr) {
    file = &Put(path);
  } else if (!Available(*file)) {
    return nullptr;
  }
  file->bytes.clear();
  return std::make_unique<FakeOpenFile>(*file);
}

FakeFile& FakeFileSystem::Put(const std::string& path, std::vector<std::uint8_t> bytes) {
  FakeFile& file = files_[path];
  file = FakeFile{};
  file.bytes = std::move(bytes);
  return file;
}

FakeFile* FakeFileSystem::Find(const std::string& path) {
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace tarnovelle::fakes
