// What the headless tool can tell about the service without changing anything: whether it is
// registered, running and answering, and why a device open failed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ctl/session.h"

namespace tarnovelle::ctl {

struct ServiceState {
  bool registered = false;  // a registration file is there
  bool registration_valid = false;
  std::string program;  // what the registration starts
  bool program_exists = false;
  bool running = false;     // a process holds the service's pid-file lock
  bool answers = false;     // something greets a connection to the device
  bool other_user = false;  // the device belongs to another user, and we are not root
  // Under systemd the registration is the unit, enabled; these say what systemd says of it.
  bool systemd = false;
  std::string unit_file_state;  // "enabled", "disabled", ...; empty: no such unit file
  std::string active_state;     // "active", "inactive", "failed", ...
};

ServiceState InspectService(Session& session);

// The service's own account of itself (the service-status request), as "key=value" pairs in
// order; nullopt when it could not be asked (not running, busy, or too old to know the request).
// Uses the session's device when it is open, else opens and closes it.
using ServiceReport = std::vector<std::pair<std::string, std::string>>;
std::optional<ServiceReport> ReadServiceReport(Session& session);
// The first value of key, empty when there is none.
std::string ReportValue(const ServiceReport& report, std::string_view key);
// Where the service's log is: a file of the local service manager, or the journal.
std::string LogPlace(Session& session);

// One sentence on why the device could not be opened, from what is found now.
std::string UnreachableReason(Session& session);

// True when the device answers but admits nobody else: another controller holds it.
bool DeviceBusy(Session& session);

// Refused unless the service manager's directories are known.
void RequireServiceDirectories(const Session& session);

// The start-up's driver steps: the service loaded (registered and started, or found registered)
// and its device probed. Refused with the controller's message beside the reason. A device that
// fails the probe is unloaded, as the controller does, unless another controller holds it.
void LoadAndProbe(Session& session);

// Opens the device of the running service, or refuses with UnreachableReason.
void OpenRunningDevice(Session& session);

}  // namespace tarnovelle::ctl
