// tarnovelle-ctl: the environment of the real process, then the commands.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/install_paths.h"
#include "platform/linux/runtime_paths.h"
#include "platform/linux/xdg_autorun_entry.h"

namespace {

// Set, these move everything the service side keeps into private directories: for tests, and for
// a second installation that must not meet the first.
std::string Override(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::string(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  tarnovelle::ctl::Environment env;
  env.out = &std::cout;
  env.err = &std::cerr;
  env.program_dir = tarnovelle::platform::ExeDir();
  // The controller's choice, without making the directory: a command that only reads makes
  // nothing.
  const std::string installed = tarnovelle::platform::InstalledSettingsDirectory();
  if (!tarnovelle::platform::IsProgramOwnDirectory(env.program_dir) && !installed.empty() &&
      installed[0] == '/') {
    env.settings_dir = installed;
    env.make_settings_dir = [&env] { tarnovelle::platform::SettingsDirectory(env.program_dir); };
  }
  const char* runtime_override = std::getenv("TARNOVELLE_RUNTIME_DIR");
  const bool private_runtime = runtime_override != nullptr && runtime_override[0] != '\0';
  env.state_dir = Override("TARNOVELLE_STATE_DIR", tarnovelle::platform::ServiceStateDirectory());
  env.runtime_dir = private_runtime ? std::string(runtime_override)
                                    : tarnovelle::platform::ServiceRuntimeDirectory();
  env.guard_dir = private_runtime ? std::string(runtime_override)
                                  : tarnovelle::platform::UserRuntimeDirectory();
  env.autostart_dir =
      Override("TARNOVELLE_AUTOSTART_DIR", tarnovelle::platform::DefaultAutostartDirectory());
  env.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = tarnovelle::ctl::RunCtl(args, env);
  std::cout.flush();
  return status;
}
