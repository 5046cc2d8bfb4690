// A small local service manager in place of the Windows one. Registrations are text files in a
// state directory; start spawns the registered program detached and waits until its device
// answers; a service runs while it holds the lock on its pid file in the runtime directory; stop
// asks it to end with SIGTERM and waits for it, with a bound.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_control.h"

namespace tarnovelle::platform {

class LocalServiceManager : public ServiceControl {
 public:
  struct Timing {
    std::chrono::milliseconds start{5000};  // from spawning to the device's first answer
    std::chrono::milliseconds stop{5000};   // from SIGTERM to the end of the process
  };

  // The runtime directory holds the services' devices and pid files and is passed to each
  // program; the device client must use the same one.
  LocalServiceManager(std::string state_directory, std::string runtime_directory)
      : LocalServiceManager(std::move(state_directory), std::move(runtime_directory), Timing{}) {}
  LocalServiceManager(std::string state_directory, std::string runtime_directory, Timing timing);

  std::string_view DriverFileSuffix() const override { return ""; }

  // No handle unless both directories exist (or can be made) and are this user's. Starts every
  // registered service of start type boot, system or automatic that is not running, as the
  // platform would have at boot.
  Handle OpenManager(std::uint32_t desired_access) override;
  Handle OpenService(Handle manager, std::string_view name, std::uint32_t desired_access) override;
  Handle CreateService(Handle manager, const ServiceRegistration& registration) override;
  bool StartService(Handle service) override;
  bool StopService(Handle service) override;
  bool DeleteService(Handle service) override;
  void CloseHandle(Handle handle) override;

  bool IsRunning(std::string_view name) const;
  // Where the files of the named service are; empty for a name that is not a plain file name.
  std::string RegistrationPath(std::string_view name) const;
  std::string LogPath(std::string_view name) const;
  std::string PidFilePath(std::string_view name) const;

 private:
  struct Entry {
    bool manager = false;
    std::string service;  // for service handles
  };

  const Entry* Find(Handle handle, bool manager) const;
  Handle Add(Entry entry);
  bool Start(const std::string& name, const ServiceRegistration& registration);
  void StartAutomaticServices();
  void Note(const std::string& name, const std::string& text) const;

  std::string state_;
  std::string runtime_;
  Timing timing_;
  std::map<Handle, Entry> handles_;
  Handle next_handle_ = 1;
};

// A registration as it is kept in its file: "key=value" lines for name, display_name, type,
// start_type, error_control and program. The access mask is not kept.
std::string FormatRegistration(const ServiceRegistration& registration);
// nullopt unless the text is a whole registration: every key exactly once, numbers in decimal,
// a name that is a plain file name, a program, nothing else but blank and "#" lines.
std::optional<ServiceRegistration> ParseRegistration(std::string_view text);

}  // namespace tarnovelle::platform
