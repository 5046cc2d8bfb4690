/*
 * Keeps the option record in memory, moves it to and from its file, and carries its flags over to
 * the autorun entry and the window order. The directory has to be set before loading or saving;
 * loading and saving do not apply anything, so ApplyOptions is a separate step.
 */
#include "settings/option_store.h"

#include <utility>

#include "settings/record_file.h"

namespace tarnovelle::settings {

void SetDefaultOptions(OptionRecord& record) {
  // Clears the flags and the reserved byte too.
  record = OptionRecord{};
  SetServerPortHostOrder(record, 80);
}

OptionStore::OptionStore(platform::ExclusiveFileSystem& files, platform::AutorunEntry& autorun,
                         platform::WindowOrder& window_order, std::string executable_path)
    : files_(files),
      autorun_(autorun),
      window_order_(window_order),
      executable_path_(std::move(executable_path)) {}

void OptionStore::SetOptionFileDirectory(const std::string& directory) {
  // Joined as given, with no separator added.
  path_ = directory + kOptionFileName;
}

void OptionStore::LoadOptions() {
  if (ReadRecordFile(files_, path_, RecordBytes(record_))) return;
  // Overwrites whatever a failed read may have left in the record.
  SetDefaultOptions(record_);
  CreateRecordFile(files_, path_, RecordBytes(record_));
}

void OptionStore::SaveOptions() { SaveRecordFile(files_, path_, RecordBytes(record_)); }

platform::AutorunEntry::Result OptionStore::ApplyOptions() {
  // Just the value 1 turns a flag on; a 2 from the file deletes the entry.
  const auto result = record_.autorun == 1 ? WriteAutorunEntry() : DeleteAutorunEntry();
  window_order_.SetAlwaysOnTop(record_.always_on_top == 1);
  return result;
}

platform::AutorunEntry::Result OptionStore::WriteAutorunEntry() {
  return autorun_.Write(kAutorunValueName, executable_path_);
}

platform::AutorunEntry::Result OptionStore::DeleteAutorunEntry() {
  return autorun_.Delete(kAutorunValueName);
}

}  // namespace tarnovelle::settings
