// Runs tarnovelle-ctl's commands in-process over a fresh temporary directory: the settings files
// in settings/, the service manager in state/ and run/, the autostart entry in autostart/.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "fakes/temp_directory.h"
#include "settings/option_record.h"
#include "settings/rule_table.h"

namespace tarnovelle::ctl {

// Gives each test a directory tree of its own and runs one command line against it, handing back
// the status and both output streams. Ctl() points an Environment into the tree, calls RunCtl and
// packs the result into an Outcome. Rules() and Options() read the files from disk again, so a
// test sees what was saved.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << "\nstdout: " << o.out << "\nstderr: " << o.err;
}

class CtlFixture : public ::testing::Test {
 protected:
  CtlFixture() {
    for (const char* sub : {"settings", "autostart"}) {
      std::filesystem::create_directory(dir_ / sub);
    }
  }

  // The program's own directory: empty, so nothing the service commands look for is there.
  virtual std::string ProgramDir() const { return dir_ / "program/"; }

  // Keeps pointers to out and err, so both streams must outlive the Environment.
  Environment MakeEnvironment(std::ostream& out, std::ostream& err) const {
    Environment env;
    env.out = &out;
    env.err = &err;
    env.program_dir = ProgramDir();
    env.state_dir = dir_ / "state";
    env.runtime_dir = dir_ / "run";
    env.guard_dir = dir_ / "run";
    env.autostart_dir = dir_ / "autostart";
    env.out_is_terminal = terminal_;
    env.waiter = waiter_;
    env.tick = std::chrono::milliseconds(0);
    return env;
  }

  // The arguments after "--dir settings/".
  Outcome Ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--dir", Settings()});
    std::ostringstream out;
    std::ostringstream err;
    Environment env = MakeEnvironment(out, err);
    Outcome outcome;
    outcome.status = RunCtl(args, env);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  std::string Settings() const { return dir_ / "settings"; }
  std::string RuleFile() const { return dir_ / "settings/ShaperRule.dat"; }
  std::string OptionFile() const { return dir_ / "settings/ShaperOption.dat"; }

  settings::RuleTable Rules() const {
    const auto bytes = fakes::ReadFileBytes(RuleFile());
    settings::RuleTable table{};
    // A short file leaves the rest of the table zero, and a longer one is cut at the table's size.
    std::memcpy(&table, bytes.data(), std::min(bytes.size(), sizeof table));
    return table;
  }
  settings::OptionRecord Options() const {
    const auto bytes = fakes::ReadFileBytes(OptionFile());
    settings::OptionRecord record{};
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
  }

  bool DirectoryEmpty(const std::string& path) const { return std::filesystem::is_empty(path); }

  // Being a base-class member, it is ready when derived fixtures build their own paths from it.
  fakes::TempDirectory dir_;
  bool terminal_ = false;
  // Not owned: a test that sets it keeps the waiter alive for as long as it calls Ctl().
  Waiter* waiter_ = nullptr;
};

}  // namespace tarnovelle::ctl
