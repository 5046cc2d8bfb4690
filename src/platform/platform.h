// Every platform service that the controller touches, built once by main() with the real
// implementations and by a test with fakes.
#pragma once

#include <string>

#include "platform/autorun_entry.h"
#include "platform/device.h"
#include "platform/exclusive_file.h"
#include "platform/instance_guard.h"
#include "platform/service_control.h"
#include "platform/window_order.h"

namespace tarnovelle::platform {

struct Platform {
  InstanceGuard& instance_guard;
  ServiceControl& services;
  Device& device;
  ExclusiveFileSystem& files;
  AutorunEntry& autorun;
  WindowOrder& window_order;
  std::string exe_path;  // the running executable's full path
  std::string exe_dir;   // its directory, ending with the path separator
  // Where the rule and option files live, ending with the separator: exe_dir for a program that
  // owns its directory; an installed copy under /usr keeps them in a configuration directory.
  std::string settings_dir;
};

}  // namespace tarnovelle::platform
