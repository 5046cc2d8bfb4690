// What the headless tool can tell about the service without changing anything: whether it is
// registered, running and answering, and why a device open failed.
#pragma once

#include <string>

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
};

ServiceState InspectService(Session& session);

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
