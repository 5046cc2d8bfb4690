// The process-wide rule table and its file "ShaperRule.dat".
#pragma once

#include <string>

#include "platform/exclusive_file.h"
#include "settings/rule_table.h"

namespace tarnovelle::settings {

inline constexpr const char* kRuleFileName = "ShaperRule.dat";

// Lays the defaults over an all-zero table: one example site, per-IP 200 KB/s, unknown hosts
// 350 KB/s.
void SetDefaultRules(RuleTable& table);

class RuleStore {
 public:
  explicit RuleStore(platform::ExclusiveFileSystem& files);

  RuleTable& GetRuleTable() { return table_; }
  // directory ends with its separator; the file name is appended directly.
  void SetRuleFileDirectory(const std::string& directory);
  const std::string& RuleFilePath() const { return path_; }

  // Reads the file's first 31712 bytes as they are (no size test), or lays the defaults and
  // creates the file when it cannot be opened. Nothing is reported.
  void LoadRules();
  // Writes the table from byte 0 in place (creating the file when missing); never shortens it.
  void SaveRules();

 private:
  platform::ExclusiveFileSystem& files_;
  RuleTable table_{};
  std::string path_;
};

}  // namespace tarnovelle::settings
