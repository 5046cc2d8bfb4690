// The option file and the rule file loaded from any bytes, then compiled and sent as the
// controller's start-up does. The block must always be 6312 bytes with counts inside its arrays
// and host rows that a splitter written from the rules alone also finds; what was read must be
// the file's bytes, a save must write them back and leave the file's tail alone.
//
// Input: one byte of choices (option file length 0 to 8 in its low nibble, files missing or
// read-only in its high bits), the option file's bytes, then the rule file's bytes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/controller_core.h"
#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "fakes/fake_autorun_entry.h"
#include "fakes/fake_device.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_instance_guard.h"
#include "fakes/fake_service_control.h"
#include "fuzz_check.h"
#include "settings/option_store.h"
#include "settings/rule_store.h"

namespace {

using namespace tarnovelle;
using Bytes = std::vector<std::uint8_t>;

const std::string kDir = "/fuzz/";
const std::string kRuleFile = kDir + settings::kRuleFileName;
const std::string kOptionFile = kDir + settings::kOptionFileName;

struct Row {
  std::string host;  // up to 40 bytes
  std::uint16_t site;
};

// Host rows as the rules say: ";" ends a name, blanks vanish, 40 bytes end the site's list,
// 100 rows end everything, A to Z are lowered.
std::vector<Row> ExpectedRows(const settings::RuleTable& table) {
  std::vector<Row> rows;
  const std::size_t sites = std::min<std::size_t>(table.site_count, settings::kMaxSites);
  for (std::size_t i = 0; i < sites && rows.size() < driver::kMaxHostEntries; ++i) {
    const auto& hosts = table.sites[i].hosts;
    std::string token;
    const auto add = [&] {
      for (char& c : token) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      rows.push_back({token, static_cast<std::uint16_t>(i)});
      token.clear();
    };
    for (std::size_t at = 0; at < sizeof hosts && hosts[at] != 0; ++at) {
      const char c = static_cast<char>(hosts[at]);
      if (c == ' ') continue;
      if (c == ';') {
        if (!token.empty()) add();
        if (rows.size() == driver::kMaxHostEntries) break;
        continue;
      }
      token.push_back(c);
      if (token.size() == driver::kHostNameWidth) break;
    }
    if (!token.empty() && rows.size() < driver::kMaxHostEntries) add();
  }
  return rows;
}

void CheckBlock(const Bytes& sent, const settings::RuleTable& table,
                const settings::OptionRecord& options) {
  FUZZ_CHECK(sent.size() == 6312);
  driver::DriverConfig block;
  std::memcpy(&block, sent.data(), sizeof block);

  const std::size_t sites = std::min<std::size_t>(table.site_count, settings::kMaxSites);
  const std::size_t types =
      std::min<std::size_t>(table.content_type_count, settings::kMaxContentTypes);
  FUZZ_CHECK(block.site_count == sites);
  FUZZ_CHECK(block.content_type_count == types);
  FUZZ_CHECK(block.host_count <= driver::kMaxHostEntries);
  FUZZ_CHECK(std::memcmp(&block.server_port, options.server_port, 2) == 0);
  FUZZ_CHECK(block.reserved == 0);
  FUZZ_CHECK(block.per_ip_limit == table.per_ip_limit);
  FUZZ_CHECK(block.unknown_host_limit == table.unknown_host_limit);
  FUZZ_CHECK(block.file_length_threshold == table.file_length_threshold);
  FUZZ_CHECK(block.large_file_limit == table.large_file_limit);
  for (std::size_t i = 0; i < sites; ++i) FUZZ_CHECK(block.site_limits[i] == table.sites[i].limit);

  const std::vector<Row> rows = ExpectedRows(table);
  FUZZ_CHECK(block.host_count == rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const driver::HostEntry& entry = block.host_entries[i];
    const auto* host = reinterpret_cast<const char*>(entry.host);
    FUZZ_CHECK(std::string(host, strnlen(host, sizeof entry.host)) == rows[i].host);
    FUZZ_CHECK(entry.site_index == rows[i].site);
    FUZZ_CHECK(entry.site_index < block.site_count);
  }

  for (std::size_t i = 0; i < settings::kMaxContentTypes; ++i) {
    const auto& from = table.content_types[i];
    const auto& to = block.content_types[i];
    FUZZ_CHECK(to.limit == from.limit);
    bool ended = false;
    for (std::size_t at = 0; at < sizeof to.content_type; ++at) {
      std::uint8_t want = from.content_type[at];
      ended = ended || want == 0;
      // Rows in use are lowered up to their terminator; the others go across as they are.
      if (i < types && !ended && want >= 'A' && want <= 'Z')
        want = static_cast<std::uint8_t>(want + 32);
      FUZZ_CHECK(to.content_type[at] == want);
    }
  }
}

Bytes FileBytes(fakes::FakeFileSystem& files, const std::string& path) {
  const fakes::FakeFile* file = files.Find(path);
  return file != nullptr ? file->bytes : Bytes{};
}

Bytes Image(const void* record, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  return Bytes(bytes, bytes + size);
}

// What a load leaves in a zeroed record from a file it could open: the file's first bytes.
Bytes Loaded(const Bytes& file, std::size_t size) {
  Bytes image(size, 0);
  std::copy_n(file.begin(), std::min(size, file.size()), image.begin());
  return image;
}

// A save writes the record over the start of the file and keeps every byte behind it.
void CheckSaved(const Bytes& before, const Bytes& after, const Bytes& record) {
  FUZZ_CHECK(after.size() == std::max(before.size(), record.size()));
  FUZZ_CHECK(std::equal(record.begin(), record.end(), after.begin()));
  FUZZ_CHECK(std::equal(
      before.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), record.size())),
      before.end(), after.begin() + static_cast<std::ptrdiff_t>(record.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choices = data[0];
  const std::size_t option_size = std::min<std::size_t>(choices & 0x0F, 8);
  if (size < 1 + option_size) return 0;
  const Bytes option_file(data + 1, data + 1 + option_size);
  const Bytes rule_file(data + 1 + option_size, data + size);
  const bool options_missing = (choices & 0x10) != 0;
  const bool rules_missing = (choices & 0x20) != 0;
  const bool rules_read_only = (choices & 0x40) != 0;

  fakes::CallLog log;
  fakes::FakeInstanceGuard guard(log);
  fakes::FakeServiceControl services(log);
  fakes::FakeDevice device(log);
  fakes::FakeFileSystem files;
  fakes::FakeAutorunEntry autorun(log);
  fakes::FakeWindowOrder window_order(log);
  platform::Platform platform{
      guard, services, device, files, autorun, window_order, kDir + "tarnovelle", kDir, kDir};
  // About 40 KB of records: on the heap, as the program keeps them in static storage.
  auto core = std::make_unique<driver::ControllerCore>(platform);

  if (!options_missing) files.Put(kOptionFile, option_file);
  if (!rules_missing) files.Put(kRuleFile, rule_file).read_only = rules_read_only;

  FUZZ_CHECK(core->channel.LoadDriver(driver::kServiceName, kDir) == driver::kDone);
  core->options.SetOptionFileDirectory(kDir);
  core->options.LoadOptions();
  core->options.ApplyOptions();
  core->rules.SetRuleFileDirectory(kDir);
  core->rules.LoadRules();

  const settings::RuleTable& table = core->rules.GetRuleTable();
  const settings::OptionRecord& options = core->options.GetOptionRecord();
  const Bytes table_image = Image(&table, sizeof table);
  const Bytes option_image = Image(&options, sizeof options);
  if (options_missing) {
    FUZZ_CHECK(option_image == (Bytes{0, 0, 0, 0, 0, 0x50}));
    FUZZ_CHECK(FileBytes(files, kOptionFile) == option_image);
  } else {
    FUZZ_CHECK(option_image == Loaded(option_file, sizeof options));
    FUZZ_CHECK(FileBytes(files, kOptionFile) == option_file);
  }
  if (rules_missing || rules_read_only) {
    settings::RuleTable defaults{};
    settings::SetDefaultRules(defaults);
    FUZZ_CHECK(table_image == Image(&defaults, sizeof defaults));
    FUZZ_CHECK(FileBytes(files, kRuleFile) == (rules_missing ? table_image : rule_file));
  } else {
    FUZZ_CHECK(table_image == Loaded(rule_file, sizeof table));
    FUZZ_CHECK(FileBytes(files, kRuleFile) == rule_file);
  }

  // Compiled twice: the block is rewritten in place, and the same rules give the same block.
  for (int round = 0; round < 2; ++round) {
    core->compiler.ApplyRules();
    const auto configs = device.RequestsWith(driver::DriverSetConfig);
    const auto flags = device.RequestsWith(driver::DriverSetShapingFlag);
    FUZZ_CHECK(configs.size() == static_cast<std::size_t>(round + 1));
    FUZZ_CHECK(flags.size() == static_cast<std::size_t>(round + 1));
    CheckBlock(configs.back().input, table, options);
    FUZZ_CHECK(configs.back().input == configs.front().input);
    FUZZ_CHECK(flags.back().input.size() == sizeof(driver::ShapingFlag));
    FUZZ_CHECK(flags.back().InputAs<driver::ShapingFlag>() ==
               (table.dynamic_enabled == 1 ? 0u : 1u));
  }

  // Saved over the file it came from, and into a new file that loads back as the same records.
  const Bytes rules_before = FileBytes(files, kRuleFile);
  const Bytes options_before = FileBytes(files, kOptionFile);
  core->rules.SaveRules();
  core->options.SaveOptions();
  if (rules_read_only) {
    FUZZ_CHECK(FileBytes(files, kRuleFile) == rules_before);
  } else {
    CheckSaved(rules_before, FileBytes(files, kRuleFile), table_image);
  }
  CheckSaved(options_before, FileBytes(files, kOptionFile), option_image);

  fakes::FakeFileSystem fresh_files;
  platform::Platform fresh_platform{
      guard, services, device, fresh_files, autorun, window_order, kDir + "tarnovelle", kDir, kDir};
  fresh_files.Put(kRuleFile, FileBytes(files, kRuleFile));
  fresh_files.Put(kOptionFile, FileBytes(files, kOptionFile));
  auto again = std::make_unique<driver::ControllerCore>(fresh_platform);
  again->rules.SetRuleFileDirectory(kDir);
  again->rules.LoadRules();
  again->options.SetOptionFileDirectory(kDir);
  again->options.LoadOptions();
  if (!rules_read_only) {
    FUZZ_CHECK(Image(&again->rules.GetRuleTable(), sizeof table) == table_image);
  }
  FUZZ_CHECK(Image(&again->options.GetOptionRecord(), sizeof options) == option_image);
  return 0;
}
