// tarnovelle-ctl as a library: the whole command line in, an exit status out. main() fills the
// environment from the real process; a test fills it with temporary directories and its own
// streams, and runs the commands in-process.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace tarnovelle::ctl {

// What wakes the loops of `run` and `stats --watch` between two ticks.
class Waiter {
 public:
  enum class Wake { kTick, kStop, kReload };
  virtual ~Waiter() = default;
  // Returns at the deadline (kTick), or earlier when asked to stop or to reload.
  virtual Wake WaitUntil(std::chrono::steady_clock::time_point deadline) = 0;
};

struct Environment {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // tarnovelle-ctl's own directory, ending with "/", where quenlarbix lies beside it.
  std::string program_dir;
  // The settings files' directory when no --dir is given, ending with "/" (empty: program_dir):
  // where the desktop controller beside tarnovelle-ctl keeps them. A command that writes calls
  // make_settings_dir first, if set, which makes that directory when it is missing.
  std::string settings_dir;
  std::function<void()> make_settings_dir;
  // The service manager's directories (registrations and logs; devices and pid files) and the
  // directory of the single-instance lock. Empty ones make the service unreachable.
  std::string state_dir;
  std::string runtime_dir;
  std::string guard_dir;
  // Where the autostart entry goes when the autorun option is on.
  std::string autostart_dir;
  // Binary output is not written to a terminal.
  bool out_is_terminal = false;
  // Null: SIGINT and SIGTERM stop the loops, SIGHUP reloads.
  Waiter* waiter = nullptr;
  std::chrono::milliseconds tick{1000};
};

// args without the program name. Returns the exit status: 0, 1 (refused or unreachable), 2 (usage).
int RunCtl(const std::vector<std::string>& args, const Environment& env);

}  // namespace tarnovelle::ctl
