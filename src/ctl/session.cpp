/*
 * Builds one command's set of platform objects and the controller core over them, and wraps the
 * core's loads and saves of the two settings files in checks that end in a refusal or a note.
 * Reads, saves and start-up loads go through CheckSettingsDirectory first. They share files_: the
 * path's record is forgotten, the read-only switch is set, the core's own load or save runs, and
 * files_ is then asked how that path fared. Writing is switched on just for a save or a start-up
 * load, and off again before the outcome is judged.
 */
#include "ctl/session.h"

#include <unistd.h>

#include <ostream>

#include "ctl/errors.h"

namespace tarnovelle::ctl {

// Members are built in the order session.h declares them, so platform_ has to stay below what it
// is given, and core_ below platform_. env is kept by reference and must outlive the session.
// program_dir is joined to the program name with nothing between, so it has to end with "/".
Session::Session(const Environment& env, std::string settings_dir, bool default_dir)
    : env_(env),
      settings_dir_(std::move(settings_dir)),
      default_dir_(default_dir),
      files_(linux_files_),
      autorun_(env.autostart_dir),
      guard_(env.guard_dir),
      services_(env.state_dir, env.runtime_dir),
      manager_(platform::MakeServiceManager(env.state_dir, env.runtime_dir)),
      device_(env.runtime_dir),
      checked_device_(device_),
      platform_{guard_,
                *manager_,
                checked_device_,
                files_,
                autorun_,
                window_order_,
                env.program_dir + kControllerProgram,
                env.program_dir,
                settings_dir_},
      core_(platform_) {
  core_.rules.SetRuleFileDirectory(settings_dir_);
  core_.options.SetOptionFileDirectory(settings_dir_);
}

Session::~Session() { core_.channel.CloseDevice(); }

void Session::CheckSettingsDirectory() {
  // A refusal throws before the flag is set, so a later call looks again; a directory that passed
  // is not looked at twice.
  if (directory_checked_ || ::geteuid() != 0) return;
  if (const auto unsafe = UnsafeSettingsDirectory(settings_dir_)) throw Refused(*unsafe);
  directory_checked_ = true;
}

void Session::Read(const std::string& path, void (Session::*load)(),
                   std::optional<std::string_view> refusal_end) {
  CheckSettingsDirectory();
  files_.Forget(path);
  files_.set_read_only(true);
  (this->*load)();
  // The load has already run here, so the record holds the defaults; the throw below keeps an
  // editing command from carrying on with them.
  if (!files_.Unopenable(path)) return;
  if (refusal_end) {
    throw Refused(path + " cannot be opened for reading and writing: " + UnopenableReason(path) +
                  "; " + std::string(*refusal_end));
  }
  err() << "tarnovelle-ctl: note: " << path << " cannot be opened for reading and writing ("
        << UnopenableReason(path)
        << "); its defaults stand in for it, as they would in the controller.\n";
}

// Saving over a file that could not be read would lose what it holds.
constexpr std::string_view kNothingChanged = "nothing was changed.";

void Session::ReadRules() { Read(core_.rules.RuleFilePath(), &Session::LoadRulesRaw); }
void Session::ReadOptions() { Read(core_.options.OptionFilePath(), &Session::LoadOptionsRaw); }
void Session::LoadRulesForEdit() {
  Read(core_.rules.RuleFilePath(), &Session::LoadRulesRaw, kNothingChanged);
}
void Session::LoadOptionsForEdit() {
  Read(core_.options.OptionFilePath(), &Session::LoadOptionsRaw, kNothingChanged);
}

// A refusal over the options file ends the call before the rule file is read.
void Session::ReadFilesToSend(std::string_view nothing_done) {
  Read(core_.options.OptionFilePath(), &Session::LoadOptionsRaw, nothing_done);
  Read(core_.rules.RuleFilePath(), &Session::LoadRulesRaw, nothing_done);
}

std::optional<std::size_t> Session::RuleFileBytesRead() const {
  return files_.BytesRead(core_.rules.RuleFilePath());
}

bool Session::Reload(const std::string& path, void (Session::*load)()) {
  files_.Forget(path);
  files_.set_read_only(true);
  (this->*load)();
  if (!files_.Unopenable(path)) return true;
  err() << "tarnovelle-ctl: note: " << path
        << " cannot be opened for reading and writing; keeping what is in use.\n";
  return false;
}

bool Session::ReloadRules() { return Reload(core_.rules.RuleFilePath(), &Session::LoadRulesRaw); }
bool Session::ReloadOptions() {
  return Reload(core_.options.OptionFilePath(), &Session::LoadOptionsRaw);
}

void Session::CheckWritten(const std::string& path) {
  // The switch goes back before the throw, so a refused save does not leave writing on.
  files_.set_read_only(true);
  if (files_.WriteFailed(path)) {
    throw Refused("could not write " + path +
                  " (is the directory there and writable, and the file not held by another "
                  "program?).");
  }
}

void Session::MakeSettingsDirectory() {
  if (default_dir_ && env_.make_settings_dir) env_.make_settings_dir();
}

void Session::SaveRules() {
  CheckSettingsDirectory();
  MakeSettingsDirectory();
  const std::string& path = core_.rules.RuleFilePath();
  files_.Forget(path);
  files_.set_read_only(false);
  core_.rules.SaveRules();
  CheckWritten(path);
}

void Session::SaveOptions() {
  CheckSettingsDirectory();
  MakeSettingsDirectory();
  const std::string& path = core_.options.OptionFilePath();
  files_.Forget(path);
  files_.set_read_only(false);
  core_.options.SaveOptions();
  CheckWritten(path);
}

void Session::LoadAtStart(const std::string& path, void (Session::*load)()) {
  CheckSettingsDirectory();
  MakeSettingsDirectory();
  files_.Forget(path);
  // Writing stays on through the load itself, since that is where a missing file gets created.
  files_.set_read_only(false);
  (this->*load)();
  files_.set_read_only(true);
  if (files_.Unopenable(path)) {
    err() << "tarnovelle-ctl: note: " << path << " cannot be opened for reading and writing ("
          << UnopenableReason(path) << "); running with the defaults.\n";
  } else if (files_.WriteFailed(path)) {
    err() << "tarnovelle-ctl: note: could not create " << path << "; running with the defaults.\n";
  }
}

void Session::LoadRulesAtStart() {
  LoadAtStart(core_.rules.RuleFilePath(), &Session::LoadRulesRaw);
}
void Session::LoadOptionsAtStart() {
  LoadAtStart(core_.options.OptionFilePath(), &Session::LoadOptionsRaw);
}

}  // namespace tarnovelle::ctl
