// The commands that reach the service: the start-up's driver steps, the shutdown's, a look at its
// state, sending the rules, reading the statistics, and removing a stale registration.
#include <filesystem>
#include <ostream>

#include "ctl/cluster_lines.h"
#include "ctl/commands.h"
#include "ctl/errors.h"
#include "ctl/report.h"
#include "ctl/service_state.h"
#include "ctl/ticking.h"
#include "driver/driver_channel.h"
#include "driver/driver_contract.h"
#include "quenlarbix/transparent/nft_table.h"

namespace tarnovelle::ctl {
namespace {

using driver::kServiceName;

std::string LogPath(Session& session) { return session.services().LogPath(kServiceName); }

// ApplyRules, refused when the service did not take the block or the flag.
void ApplyAndCheck(Session& session) {
  const unsigned failures = session.device().failures();
  session.core().compiler.ApplyRules();
  if (session.device().failures() != failures) {
    throw Refused("quenlarbix did not take the configuration; see " + LogPath(session) + ".");
  }
}

// A one-shot command leaves nobody to step the trigger, and ApplyRules has just switched
// shaping off until the trigger's first decision.
void NoteDynamicTrigger(Session& session) {
  if (session.rules().dynamic_enabled == 1) {
    session.err() << "tarnovelle-ctl: note: the dynamic trigger is on, so shaping is off until a "
                     "running controller (tarnovelle, or tarnovelle-ctl run) decides to switch "
                     "it on.\n";
  }
}

std::string Summary(Session& session) {
  const driver::DriverConfig& config = session.core().compiler.config();
  return std::to_string(config.site_count) + (config.site_count == 1 ? " site, " : " sites, ") +
         std::to_string(config.host_count) +
         (config.host_count == 1 ? " host name" : " host names") + ", shaping " +
         (session.core().trigger.shaping_flag == 1 ? "on" : "off");
}

std::string YesNo(bool yes) { return yes ? "yes" : "no"; }

// The cluster, when the service answers this user and is in one.
std::optional<Json> StatusCluster(Session& session, const ServiceState& state) {
  if (!state.answers || state.other_user) return std::nullopt;
  if (session.core().channel.OpenDevice(kServiceName) != driver::kDone) return std::nullopt;
  return ReadCluster(session.core().channel);
}

}  // namespace

int StartService(Session& session, const CommandArgs&) {
  LoadAndProbe(session);
  session.ReadOptions();
  session.ReadRules();
  ApplyAndCheck(session);
  session.core().trigger.tick_counter = 0;
  session.out() << "quenlarbix runs and shapes by the rules in " << session.settings_dir() << ": "
                << Summary(session) << ".\n";
  NoteDynamicTrigger(session);
  return kExitOk;
}

int Apply(Session& session, const CommandArgs&) {
  OpenRunningDevice(session);
  session.ReadOptions();
  session.ReadRules();
  ApplyAndCheck(session);
  session.out() << "Sent the rules in " << session.settings_dir()
                << " to quenlarbix: " << Summary(session) << ".\n";
  NoteDynamicTrigger(session);
  return kExitOk;
}

int StopService(Session& session, const CommandArgs&) {
  OpenRunningDevice(session);
  driver::DriverChannel& channel = session.core().channel;
  // As at the controller's shutdown: the stop request's result does not hold up the unload.
  channel.SendControl(driver::DriverStop, nullptr, 0);
  switch (channel.UnloadDriver(kServiceName)) {
    case driver::kDone:
      session.out() << "quenlarbix is stopped and its registration removed.\n";
      return kExitOk;
    case driver::kNoManager:
      throw Refused("cannot open the service manager in " + session.env().state_dir + ".");
    case driver::kNoService:
      throw Refused("quenlarbix answered, but it is not registered with this service manager.");
    case driver::kStopFailed:
      throw Refused("quenlarbix did not stop; its registration stays (see " + LogPath(session) +
                    ").");
    case driver::kDeleteFailed:
      throw Refused("quenlarbix is stopped, but its registration " +
                    session.services().RegistrationPath(kServiceName) + " could not be removed.");
    default:
      throw Refused("quenlarbix could not be unloaded.");
  }
}

int ShowStatus(Session& session, const CommandArgs& args) {
  RequireServiceDirectories(session);
  const ServiceState state = InspectService(session);
  // The kernel's own answer: the service cannot leave the table behind, so no marker can lie.
  const int table = quenlarbix::transparent::TableInstalled();
  if (args.Has("--json")) {
    Json json;
    json["service"] = kServiceName;
    json["registered"] = state.registered;
    json["program"] = state.program;
    json["program_exists"] = state.program_exists;
    json["running"] = state.running;
    json["answering"] = state.answers;
    json["registration"] = session.services().RegistrationPath(kServiceName);
    json["log"] = LogPath(session);
    if (table >= 0) {
      json["transparent_table"] = table == 1;
    } else {
      json["transparent_table"] = nullptr;
    }
    const auto cluster = StatusCluster(session, state);
    json["cluster"] = cluster ? *cluster : Json(nullptr);
    PrintJson(session.out(), json);
  } else {
    std::ostream& out = session.out();
    out << "Service " << kServiceName << '\n';
    out << "  registered: " << YesNo(state.registered);
    if (state.registered) {
      if (!state.registration_valid) {
        out << " (the registration cannot be read)";
      } else {
        out << " (program " << state.program << (state.program_exists ? "" : ", not there") << ')';
      }
    }
    out << '\n';
    out << "  running: " << YesNo(state.running) << '\n';
    out << "  answering: " << YesNo(state.answers);
    if (state.other_user) out << " (to another user only)";
    out << '\n';
    out << "  registration: " << session.services().RegistrationPath(kServiceName) << '\n';
    out << "  log: " << LogPath(session) << '\n';
    out << "  transparent mode's firewall table: "
        << (table < 0 ? "cannot tell (needs root and nftables)" : YesNo(table == 1)) << '\n';
    if (const auto cluster = StatusCluster(session, state)) {
      session.ReadRules();
      driver::MonitorRows rows;
      rows.Refill(session.rules());
      PrintCluster(out, *cluster, rows);
    }
  }
  return state.answers ? kExitOk : kExitRefused;
}

int ShowStats(Session& session, const CommandArgs& args) {
  OpenRunningDevice(session);
  session.ReadRules();
  const bool json = args.Has("--json");
  const bool watch = args.Has("--watch");
  driver::ControllerCore& core = session.core();
  driver::MonitorRows rows;
  rows.Refill(session.rules());
  return WatchLoop(session, watch, [&]() {
    if (core.channel.ReadControl(driver::DriverReadStats, &core.stats, sizeof core.stats) < 0) {
      throw Refused("could not read the statistics from quenlarbix; see " + LogPath(session) + ".");
    }
    rows.Tick(session.rules(), core.stats);
    const auto cluster = ReadCluster(core.channel);
    if (json) {
      Json stats = StatsJson(core.stats, rows);
      if (cluster) stats["cluster"] = *cluster;
      if (watch) {
        session.out() << stats.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      } else {
        PrintJson(session.out(), stats);
      }
    } else {
      if (watch) session.out() << '\n';
      PrintStats(session.out(), core.stats, rows);
      if (cluster) PrintCluster(session.out(), *cluster, rows);
    }
    session.out().flush();
  });
}

int RemoveServiceRegistration(Session& session, const CommandArgs&) {
  RequireServiceDirectories(session);
  platform::LocalServiceManager& services = session.services();
  const ServiceState before = InspectService(session);
  if (before.running) {
    throw Refused(
        "quenlarbix is running; stop it with `tarnovelle-ctl stop`, which also removes "
        "its registration.");
  }
  if (!before.registered)
    throw Refused("quenlarbix is not registered; there is nothing to remove.");

  const std::string registration = services.RegistrationPath(kServiceName);
  if (!before.registration_valid) {
    // The manager cannot open what it cannot read, and would never replace it either.
    std::error_code error;
    if (!std::filesystem::remove(registration, error)) {
      throw Refused("cannot remove the damaged registration " + registration + ": " +
                    error.message() + ".");
    }
    session.out() << "Removed the damaged registration " << registration << ".\n";
    return kExitOk;
  }

  const auto manager = services.OpenManager(platform::kManagerAllAccess);
  if (manager == platform::ServiceControl::kNoHandle) {
    throw Refused("cannot open the service manager in " + session.env().state_dir + ".");
  }
  const auto service = services.OpenService(manager, kServiceName, platform::kServiceAllAccess);
  bool removed = false;
  if (service != platform::ServiceControl::kNoHandle) {
    // Opening the manager starts a registered service whose program is there, as at boot; that
    // start is undone before the registration goes.
    if (services.IsRunning(kServiceName)) services.StopService(service);
    removed = services.DeleteService(service);
    services.CloseHandle(service);
  }
  services.CloseHandle(manager);
  if (!removed) throw Refused("cannot remove the registration " + registration + ".");
  session.out() << "Removed the registration of quenlarbix (program " << before.program
                << (before.program_exists ? "" : ", which is not there") << ").\n";
  return kExitOk;
}

}  // namespace tarnovelle::ctl
