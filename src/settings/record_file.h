// The file behaviour that the rule file and the option file share: a record is the file's content
// from byte 0, a file is open only during one load or save, and no failure is reported.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "platform/exclusive_file.h"

namespace tarnovelle::settings {

// False when the file cannot be opened. Otherwise reads up to record.size() bytes from its start
// into record; what a short file or a failed read does not reach keeps its old bytes.
bool ReadRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                    std::span<std::uint8_t> record);

// Creates the file (emptying one that exists) and writes the record; nothing when that fails.
void CreateRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                      std::span<const std::uint8_t> record);

// Writes the record over the start of the file, creating it when it cannot be opened. Bytes
// behind the record stay as they are.
void SaveRecordFile(platform::ExclusiveFileSystem& files, const std::string& path,
                    std::span<const std::uint8_t> record);

template <typename Record>
std::span<std::uint8_t> RecordBytes(Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return {reinterpret_cast<std::uint8_t*>(&record), sizeof record};
}

}  // namespace tarnovelle::settings
