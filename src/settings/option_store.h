// The process-wide option record, its file "ShaperOption.dat", and carrying the options out.
#pragma once

#include <string>

#include "platform/autorun_entry.h"
#include "platform/exclusive_file.h"
#include "platform/window_order.h"
#include "settings/option_record.h"

namespace tarnovelle::settings {

inline constexpr const char* kOptionFileName = "ShaperOption.dat";
inline constexpr const char* kAutorunValueName = "Tarnovelle";

void SetDefaultOptions(OptionRecord& record);  // all zero, port 80

class OptionStore {
 public:
  OptionStore(platform::ExclusiveFileSystem& files, platform::AutorunEntry& autorun,
              platform::WindowOrder& window_order, std::string executable_path);

  OptionRecord& GetOptionRecord() { return record_; }
  void SetOptionFileDirectory(const std::string& directory);
  const std::string& OptionFilePath() const { return path_; }

  void LoadOptions();
  void SaveOptions();
  // Autorun entry written or deleted, windows put into or out of the topmost band. Returns the
  // autorun entry's result so that the shell can report a failed write.
  platform::AutorunEntry::Result ApplyOptions();
  platform::AutorunEntry::Result WriteAutorunEntry();
  platform::AutorunEntry::Result DeleteAutorunEntry();

 private:
  platform::ExclusiveFileSystem& files_;
  platform::AutorunEntry& autorun_;
  platform::WindowOrder& window_order_;
  std::string executable_path_;
  OptionRecord record_{};
  std::string path_;
};

}  // namespace tarnovelle::settings
