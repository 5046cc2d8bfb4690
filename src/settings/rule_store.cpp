#include "settings/rule_store.h"

#include "common/text_field.h"
#include "settings/record_file.h"

namespace tarnovelle::settings {
namespace {

// Reserved example names, one per suffix that the default site shows.
constexpr const char* kDefaultHosts = "example.com;example.cn;example.net.cn";
// "站点" in code page 936, followed by the first host name.
constexpr const char* kDefaultSiteName =
    "\xD5\xBE\xB5\xE3"
    "example.com";

}  // namespace

void SetDefaultRules(RuleTable& table) {
  table = RuleTable{};
  table.site_count = 1;
  WriteTextField(table.sites[0].name, kDefaultSiteName);
  WriteTextField(table.sites[0].hosts, kDefaultHosts);
  table.sites[0].limit = 153600;
  table.per_ip_limit = 204800;
  table.unknown_host_limit = 358400;
}

RuleStore::RuleStore(platform::ExclusiveFileSystem& files) : files_(files) {}

void RuleStore::SetRuleFileDirectory(const std::string& directory) {
  path_ = directory + kRuleFileName;
}

void RuleStore::LoadRules() {
  if (ReadRecordFile(files_, path_, RecordBytes(table_))) return;
  SetDefaultRules(table_);
  CreateRecordFile(files_, path_, RecordBytes(table_));
}

void RuleStore::SaveRules() { SaveRecordFile(files_, path_, RecordBytes(table_)); }

}  // namespace tarnovelle::settings
