/*
 * Moves a record between memory and its file as raw bytes, opening the file anew for each call and
 * telling the caller at most whether a load found it.
 */
#include "settings/record_file.h"

namespace tarnovelle::settings {

bool ReadRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                    std::span<std::uint8_t> record) {
  const auto file = files.OpenExisting(path);
  if (!file) return false;
  // The count read isn't looked at, so a short file still returns true and LoadRules lays no
  // defaults.
  file->Read(record.data(), record.size());
  return true;
}

void CreateRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                      std::span<const std::uint8_t> record) {
  if (const auto file = files.Create(path)) file->Write(record.data(), record.size());
}

void SaveRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                    std::span<const std::uint8_t> record) {
  auto file = files.OpenExisting(path);
  // Create comes second because it would empty an existing file.
  if (!file) file = files.Create(path);
  if (file) file->Write(record.data(), record.size());
}

}  // namespace tarnovelle::settings
