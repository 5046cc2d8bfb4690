// The controller without a window: the start-up's guard, driver, options and rules steps, the
// monitor's one-second tick, and the shutdown, with a line of rates where the window would be.
#include <sys/stat.h>

#include <memory>
#include <ostream>

#include "ctl/commands.h"
#include "ctl/errors.h"
#include "ctl/report.h"
#include "ctl/service_state.h"
#include "ctl/ticking.h"
#include "driver/driver_channel.h"
#include "platform/linux/runtime_paths.h"
#include "driver/monitor_rows.h"

namespace tarnovelle::ctl {
namespace {

// The desktop controller holds the same guard, so the two never run side by side.
constexpr const char* kInstanceGuardName = "Tarnovelle_Mutex";
constexpr const char* kMessageAlreadyRunning = "Tarnovelle 已经运行！";
constexpr const char* kMessageAutorunFailed = "无法写入自动运行项！";
constexpr const char* kMessageStarting = "启动中...";

void ApplyOptionsNoted(Session& session) {
  const auto result = session.core().options.ApplyOptions();
  if (result == platform::AutorunEntry::Result::kWriteFailed) {
    session.err() << "tarnovelle-ctl: note: the autostart entry could not be written in "
                  << session.env().autostart_dir << " (" << kMessageAutorunFailed << ").\n";
  } else if (result == platform::AutorunEntry::Result::kDeleteFailed) {
    session.err() << "tarnovelle-ctl: note: the autostart entry in " << session.env().autostart_dir
                  << " could not be deleted.\n";
  }
}

// SIGHUP: the files read again and applied, as after OK in the dialogs. A file that cannot be
// opened right now (another program is saving it) keeps what is in use.
void Reload(Session& session) {
  const settings::OptionRecord options = session.options();
  const settings::RuleTable rules = session.rules();
  if (!session.ReloadOptions()) session.options() = options;
  if (!session.ReloadRules()) session.rules() = rules;
  ApplyOptionsNoted(session);
  session.core().compiler.ApplyRules();
  session.err() << "tarnovelle-ctl: reloaded the files in " << session.settings_dir() << ".\n";
}

}  // namespace

int Run(Session& session, const CommandArgs& args) {
  const bool json = args.Has("--json");
  const bool unload = args.Has("--unload");
  driver::ControllerCore& core = session.core();
  std::ostream& out = session.out();

  // Taken first: a Ctrl+C during the start-up is seen at the first wait and shuts down cleanly.
  std::unique_ptr<SignalWaiter> own_waiter;
  Waiter* waiter = session.env().waiter;
  if (waiter == nullptr) {
    own_waiter = std::make_unique<SignalWaiter>();
    waiter = own_waiter.get();
  }

  // A private runtime directory may not exist yet; a guard that cannot be made would not guard.
  const std::string& guard_dir = session.env().guard_dir;
  struct stat st {};
  if (!guard_dir.empty() && ::stat(guard_dir.c_str(), &st) != 0) {
    platform::EnsurePrivateDirectory(guard_dir);
  }
  platform::InstanceGuard& guard = core.platform.instance_guard;
  if (guard.Create(kInstanceGuardName) == platform::InstanceGuard::CreateResult::kAlreadyExisted) {
    throw Refused(std::string("Tarnovelle is already running (") + kMessageAlreadyRunning + ").");
  }
  LoadAndProbe(session);
  session.LoadOptionsAtStart();
  ApplyOptionsNoted(session);
  session.LoadRulesAtStart();

  driver::MonitorRows rows;
  core.compiler.SetMonitorRefill([&rows, &session] { rows.Refill(session.rules()); });
  core.compiler.ApplyRules();
  core.trigger.tick_counter = 0;

  session.err() << "tarnovelle-ctl: running with the files in " << session.settings_dir()
                << "; SIGINT or SIGTERM ends it, SIGHUP reloads the files.\n";
  if (!json) out << kMessageStarting << '\n' << std::flush;

  auto next = std::chrono::steady_clock::now() + session.env().tick;
  // A reader of the lines that went away ends the run like a signal.
  while (out) {
    const Waiter::Wake wake = waiter->WaitUntil(next);
    if (wake == Waiter::Wake::kStop) break;
    if (wake == Waiter::Wake::kReload) {
      Reload(session);
      continue;
    }
    // The monitor's tick: a failed read leaves the last values in place, and is not examined.
    core.channel.ReadControl(driver::DriverReadStats, &core.stats, sizeof core.stats);
    rows.Tick(session.rules(), core.stats);
    if (json) {
      Json line = StatsJson(core.stats, rows);
      line["shaping_flag"] = core.trigger.shaping_flag;
      out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    } else {
      out << StatsLine(core.stats, rows) << '\n';
    }
    out.flush();
    core.trigger.StepTrigger();

    next += session.env().tick;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + session.env().tick;
  }

  // The shutdown sequence.
  core.compiler.SetMonitorRefill(nullptr);
  core.channel.SendControl(driver::DriverStop, nullptr, 0);
  if (unload) core.channel.UnloadDriver(driver::kServiceName);
  guard.Release();
  guard.Close();
  session.err() << "tarnovelle-ctl: stopped" << (unload ? "; quenlarbix unloaded" : "") << ".\n";
  return kExitOk;
}

}  // namespace tarnovelle::ctl
