// One command's view of the controller: the same core that the desktop controller runs, over the
// Linux stand-ins, with the settings files in the chosen directory.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/checked_device.h"
#include "ctl/checked_files.h"
#include "ctl/ctl.h"
#include "driver/controller_core.h"
#include "platform/linux/linux_exclusive_file.h"
#include "platform/linux/linux_instance_guard.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"
#include "platform/linux/systemd_service_manager.h"
#include "platform/linux/xdg_autorun_entry.h"
#include "platform/platform.h"
#include "platform/window_order.h"

namespace tarnovelle::ctl {

// Without windows the always-on-top option has nothing to act on; it is stored only.
class NoWindowOrder : public platform::WindowOrder {
 public:
  void SetAlwaysOnTop(bool) override {}
};

// The program that the autorun option starts: the desktop controller whose files these are.
inline constexpr const char* kControllerProgram = "tarnovelle";

class Session {
 public:
  // settings_dir ends with "/"; default_dir: it is the environment's, which a save may make.
  Session(const Environment& env, std::string settings_dir, bool default_dir = false);
  // The device handle goes with the session: a caller that lives on must not keep the service
  // busy.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Environment& env() const { return env_; }
  std::ostream& out() const { return *env_.out; }
  std::ostream& err() const { return *env_.err; }
  const std::string& settings_dir() const { return settings_dir_; }

  driver::ControllerCore& core() { return core_; }
  settings::RuleTable& rules() { return core_.rules.GetRuleTable(); }
  settings::OptionRecord& options() { return core_.options.GetOptionRecord(); }
  platform::LocalServiceManager& services() { return services_; }
  // The manager that really runs the service: systemd's for root where systemd runs.
  platform::ServiceControl& manager() { return *manager_; }
  CheckedDevice& device() { return checked_device_; }
  platform::LinuxInstanceGuard& guard() { return guard_; }

  // Loads that create nothing: a missing file gives the defaults. A file that exists but cannot
  // be opened gives the defaults too, as it would the controller, with a note on standard error.
  void ReadRules();
  void ReadOptions();
  // The same for a command that changes the file, which then refuses: saving over a file it
  // could not read would lose what the file holds.
  void LoadRulesForEdit();
  void LoadOptionsForEdit();
  // For the commands that exist to send the files' rules (or write them as a block): both files
  // read, and refused when one is there but cannot be opened, since its defaults would replace
  // the service's configuration. nothing_done ends the refusal's sentence.
  void ReadFilesToSend(std::string_view nothing_done);
  // How many bytes the last read of the rule file gave; none when no file was read.
  std::optional<std::size_t> RuleFileBytesRead() const;
  // A running controller's reload: false, with a note, when the file exists but cannot be
  // opened now; the record then holds the defaults and the caller puts back what it had.
  bool ReloadRules();
  bool ReloadOptions();
  // Refused when the file could not be created or written.
  void SaveRules();
  void SaveOptions();
  // The loads of the controller's start-up, which create missing files and carry on with the
  // defaults when a file cannot be opened or created, as the controller does; a note says so.
  void LoadRulesAtStart();
  void LoadOptionsAtStart();

 private:
  // Refused with a sentence that ends with refusal_end when the file is there but cannot be
  // opened; without one, a note on standard error.
  void Read(const std::string& path, void (Session::*load)(),
            std::optional<std::string_view> refusal_end = std::nullopt);
  // Root's settings directory must be one that no other user can change.
  void CheckSettingsDirectory();
  void LoadRulesRaw() { core_.rules.LoadRules(); }
  void LoadOptionsRaw() { core_.options.LoadOptions(); }
  bool Reload(const std::string& path, void (Session::*load)());
  void LoadAtStart(const std::string& path, void (Session::*load)());
  void MakeSettingsDirectory();
  void CheckWritten(const std::string& path);

  const Environment& env_;
  std::string settings_dir_;
  bool default_dir_;
  bool directory_checked_ = false;
  platform::LinuxExclusiveFileSystem linux_files_;
  CheckedFileSystem files_;
  platform::XdgAutorunEntry autorun_;
  NoWindowOrder window_order_;
  platform::LinuxInstanceGuard guard_;
  platform::LocalServiceManager services_;  // the pid file and log, for status
  // The manager the driver channel talks to: systemd's for root where systemd runs.
  std::unique_ptr<platform::ServiceControl> manager_;
  platform::SocketDevice device_;
  CheckedDevice checked_device_;
  platform::Platform platform_;
  driver::ControllerCore core_;
};

}  // namespace tarnovelle::ctl
