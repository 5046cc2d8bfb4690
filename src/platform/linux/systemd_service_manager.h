// The service manager for root on a machine that systemd runs: the service is the unit
// "<name>.service", and it is registered while that unit is enabled, so systemd starts it at every
// boot. Create enables the unit that is installed for the same program, or writes one of its own
// into the administrator's unit directory and enables that; delete disables the unit and removes
// only a file that create wrote. Every call to systemd goes through SystemdBus, so that the
// manager's logic can be tried against a fake one.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_control.h"

namespace tarnovelle::platform {

// The few calls of systemd's manager interface that the service manager makes.
class SystemdBus {
 public:
  struct Unit {
    std::string load_state;    // "loaded", "not-found", "masked", ...
    std::string active_state;  // "active", "inactive", "failed", "activating", ...
    bool job_pending = false;  // a start or stop job is queued or running
    std::string program;       // the path of the unit's first ExecStart command; empty if none
  };

  virtual ~SystemdBus() = default;

  virtual bool Connect() = 0;
  virtual void Disconnect() = 0;
  // The unit file's state ("enabled", "disabled", "static", ...); nullopt when systemd knows no
  // file of that name.
  virtual std::optional<std::string> UnitFileState(const std::string& unit) = 0;
  // Loads the unit when needed; nullopt when the call fails.
  virtual std::optional<Unit> GetUnit(const std::string& unit) = 0;
  // Rereads every unit file, as after any change to them.
  virtual bool Reload() = 0;
  virtual bool EnableUnitFile(const std::string& unit) = 0;
  virtual bool DisableUnitFile(const std::string& unit) = 0;
  // Queue the job and return; the unit's state tells how it went.
  virtual bool StartUnit(const std::string& unit) = 0;
  virtual bool StopUnit(const std::string& unit) = 0;
  virtual void ResetFailedUnit(const std::string& unit) = 0;
};

// sd-bus on the system bus.
std::unique_ptr<SystemdBus> MakeSystemBus();

class SystemdServiceManager : public ServiceControl {
 public:
  struct Timing {
    std::chrono::milliseconds start{10000};  // from the start job to the device's first answer
    std::chrono::milliseconds stop{15000};   // longer than the unit's own stop timeout
    std::chrono::milliseconds poll{50};      // between two looks at the unit's state
  };

  // runtime_directory holds the service's device and must lie under /run, where systemd makes it
  // for the unit; unit_directory is where create writes a unit of its own.
  SystemdServiceManager(std::unique_ptr<SystemdBus> bus, std::string runtime_directory,
                        std::string unit_directory = "/etc/systemd/system")
      : SystemdServiceManager(std::move(bus), std::move(runtime_directory),
                              std::move(unit_directory), Timing{}) {}
  SystemdServiceManager(std::unique_ptr<SystemdBus> bus, std::string runtime_directory,
                        std::string unit_directory, Timing timing);
  ~SystemdServiceManager() override;

  std::string_view DriverFileSuffix() const override { return ""; }

  Handle OpenManager(std::uint32_t desired_access) override;
  // A handle while the unit is enabled. With start_stopped_on_open, an enabled unit that is
  // inactive or failed is started first (as StartService, whose result the open does not depend
  // on).
  Handle OpenService(Handle manager, std::string_view name, std::uint32_t desired_access) override;
  Handle CreateService(Handle manager, const ServiceRegistration& registration) override;
  // Fails for a unit that is active already, as the platform's start does; else starts it and
  // waits until its device answers.
  bool StartService(Handle service) override;
  // Fails for a unit that is not active; else stops it and waits until it is down.
  bool StopService(Handle service) override;
  bool DeleteService(Handle service) override;
  void CloseHandle(Handle handle) override;

  // The file that create writes when no installed unit runs the program; empty for a name that
  // is not a plain file name.
  std::string UnitFilePath(std::string_view name) const;

  // systemd starts an enabled unit at boot but leaves one that stopped or failed since as it is,
  // where the local manager starts a registered service when it is opened. A caller that takes a
  // registered service as it is (the desktop controller's start-up) asks for the local manager's
  // way, so that it finds the service running.
  void set_start_stopped_on_open(bool on) { start_stopped_on_open_ = on; }

 private:
  struct Entry {
    bool manager = false;
    std::string service;
  };

  const Entry* Find(Handle handle, bool manager) const;
  Handle Add(Entry entry);
  bool WaitUntilDown(const std::string& unit);

  std::unique_ptr<SystemdBus> bus_;
  std::string runtime_;
  std::string unit_dir_;
  Timing timing_;
  std::map<Handle, Entry> handles_;
  Handle next_handle_ = 1;
  bool start_stopped_on_open_ = false;
};

// "<name>.service".
std::string UnitName(std::string_view service_name);

// The first line of every unit file that create writes: the mark by which delete knows its own.
inline constexpr std::string_view kOwnUnitMark = "# Written by the Tarnovelle service manager.";

// The unit that runs program as the named service, with its device in runtime_directory, headed
// by kOwnUnitMark. nullopt when the program is not an absolute path or holds control characters,
// or when the runtime directory is not one that systemd makes (a directory below /run).
std::optional<std::string> UnitFileText(std::string_view service_name, std::string_view program,
                                        std::string_view runtime_directory);

// True when systemd runs this machine and the caller is root, and the service's directories are
// the default ones: then the service is systemd's. Other users, and callers that moved the
// directories elsewhere (tests, a second installation), keep the local service manager.
bool SystemdManagesServices(const std::string& state_directory,
                            const std::string& runtime_directory);

// What systemd says of the named service's unit, for a status report: the unit file's state
// ("enabled", "disabled", ...; empty when systemd knows no such file) and the unit's active state
// ("active", "inactive", "failed", ...). nullopt when systemd cannot be asked.
struct SystemdUnitState {
  std::string file_state;
  std::string active_state;
  bool registered = false;  // enabled, so that the service manager counts it registered
};
std::optional<SystemdUnitState> InspectSystemdUnit(SystemdBus& bus, std::string_view service_name);

// The service manager to build the platform with: systemd's when SystemdManagesServices, else the
// local one over the same directories. start_stopped_on_open: see SystemdServiceManager (the
// local manager always starts a registered service when opened).
std::unique_ptr<ServiceControl> MakeServiceManager(const std::string& state_directory,
                                                   const std::string& runtime_directory,
                                                   bool start_stopped_on_open = false);

}  // namespace tarnovelle::platform
