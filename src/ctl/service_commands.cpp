// The commands that reach the service: the start-up's driver steps, the shutdown's, a look at its
// state, sending the rules, reading the statistics, and removing a stale registration.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/cluster_lines.h"
#include "ctl/commands.h"
#include "ctl/errors.h"
#include "ctl/report.h"
#include "ctl/service_state.h"
#include "ctl/ticking.h"
#include "driver/driver_channel.h"
#include "driver/driver_contract.h"
#include "platform/linux/firewall_table.h"

namespace tarnovelle::ctl {
namespace {

using driver::kServiceName;

std::string LogPath(Session& session) { return LogPlace(session); }

// ApplyRules, refused when the service did not take the block or the flag.
void ApplyAndCheck(Session& session) {
  // The result of ApplyRules is not looked at, so a refusal shows only as a change in the device's
  // failure count. A count of 2 that is still 2 afterwards passes; 2 turning into 3 throws. Taking
  // the count beforehand keeps an earlier failure in this session from being blamed on this
  // configuration.
  const unsigned failures = session.device().failures();
  session.core().compiler.ApplyRules();
  if (session.device().failures() != failures) {
    throw Refused("quenlarbix did not take the configuration; see " + LogPath(session) + ".");
  }
}

// A one-shot command leaves nobody to step the trigger, and ApplyRules has just switched
// shaping off until the trigger's first decision.
void NoteDynamicTrigger(Session& session) {
  // Needs the rules already read into the session, and is called after ApplyAndCheck, so a refused
  // configuration gets no note. Only the value 1 counts as on. The note goes to err and leaves the
  // exit code alone.
  if (session.rules().dynamic_enabled == 1) {
    session.err() << "tarnovelle-ctl: note: the dynamic trigger is on, so shaping is off until a "
                     "running controller (tarnovelle, or tarnovelle-ctl run) decides to switch "
                     "it on.\n";
  }
}

// Counts come from the compiled configuration and not from the rule table, so this has to follow
// ApplyAndCheck. With one site, three host names and the flag at 0 it gives "1 site, 3 host names,
// shaping off"; a count of 0 takes the plural.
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
  // The state is the caller's earlier look, and the service may have gone since, so a failed open
  // gives no cluster instead of an error. The device stays open afterwards, unlike in
  // ReadServiceReport, which closes what it opened itself.
  if (!state.answers || state.other_user) return std::nullopt;
  if (session.core().channel.OpenDevice(kServiceName) != driver::kDone) return std::nullopt;
  return ReadCluster(session.core().channel);
}

}  // namespace

namespace {

// "127.0.0.1 port 80", or what is missing for it.
std::string Forwarding(const ServiceReport& report) {
  // ReportValue gives an empty string for a missing key as well as for an empty value, and both
  // read here as a configuration not sent yet. The text "0" is a case of its own: a configuration
  // is there but names no port. The port is compared as text and not parsed.
  const std::string port = ReportValue(report, "server_port");
  const std::string host = ReportValue(report, "upstream_host");
  if (port.empty()) return host + ", at the port of a configuration it has not been sent yet";
  if (port == "0") return host + ", but the configuration names no Web server port";
  return host + " port " + port;
}

}  // namespace

// The files are read only after LoadAndProbe has had an answer from the device, and ApplyAndCheck
// sends what was read. From there on the rules are with the service, so the later Refused about a
// listener undoes nothing: the service goes on running with the new rules, and the exit code tells
// that visitors cannot reach it.
int StartService(Session& session, const CommandArgs&) {
  LoadAndProbe(session);
  session.ReadFilesToSend("nothing was sent; quenlarbix keeps the configuration it has.");
  ApplyAndCheck(session);
  session.core().trigger.tick_counter = 0;
  session.out() << "quenlarbix runs and shapes by the rules in " << session.settings_dir() << ": "
                << Summary(session) << ".\n";
  NoteDynamicTrigger(session);
  // The report is an extra. The rules have been taken by now, so when it cannot be read the
  // command still ends as a success and just says nothing about the listener.
  const auto report = ReadServiceReport(session);
  if (!report) return kExitOk;
  // Walks all pairs because the key can occur more than once, one pair for each problem;
  // ReportValue would give only the first.
  for (const auto& [key, value] : *report) {
    if (key == "settings_problem") {
      session.err() << "tarnovelle-ctl: warning: " << value << " (`tarnovelle-ctl check`)\n";
    }
  }
  // A service that does not say whether it listens is not taken for one that cannot.
  const std::string listening = ReportValue(*report, "listening");
  if (listening == "no") {
    throw Refused("quenlarbix runs and took the rules, but visitors cannot reach it: " +
                  ReportValue(*report, "listen_problem") + " (it tries again every few seconds; " +
                  "see " + LogPlace(session) + ").");
  }
  if (listening == "yes") {
    session.out() << "It listens on " << ReportValue(*report, "listen") << " and forwards to "
                  << Forwarding(*report) << ".\n";
  }
  return kExitOk;
}

// Unlike StartService, this does not go through LoadAndProbe: a service that is not up is reported
// with its reason and not started. The device is opened before the files are read, so that refusal
// comes first.
int Apply(Session& session, const CommandArgs&) {
  OpenRunningDevice(session);
  session.ReadFilesToSend("nothing was sent; quenlarbix keeps the configuration it has.");
  ApplyAndCheck(session);
  session.out() << "Sent the rules in " << session.settings_dir()
                << " to quenlarbix: " << Summary(session) << ".\n";
  NoteDynamicTrigger(session);
  return kExitOk;
}

// Works from the device outwards: the stop request, closing the device, stopping the process
// through the manager, and last the registration. A refusal along the way leaves the later steps
// undone, so the registration is still there for another try.
int StopService(Session& session, const CommandArgs&) {
  RequireServiceDirectories(session);
  const ServiceState state = InspectService(session);
  // Either sign is enough to go on. A service that is registered but not running only loses its
  // registration; one that runs without a registration gets as far as OpenService below and is
  // reported there.
  if (!state.running && !state.registered) {
    throw Refused("quenlarbix is not running and not registered; there is nothing to stop.");
  }
  // A service that runs without answering skips the request and is left to the manager. If the
  // device answers but cannot be opened, say because another controller holds it,
  // OpenRunningDevice throws before anything has been stopped or removed.
  if (state.answers) {
    OpenRunningDevice(session);
    // As at the controller's shutdown: the stop request's result does not hold up the unload.
    session.core().channel.SendControl(driver::DriverStop, nullptr, 0);
  }
  // A stopped or failed service has nothing left to stop: only its registration goes.
  platform::ServiceControl& manager = session.manager();
  const auto handle = manager.OpenManager(platform::kManagerAllAccess);
  if (handle == platform::ServiceControl::kNoHandle) {
    throw Refused("cannot open the service manager in " + session.env().state_dir + ".");
  }
  // Let go before the service behind it is stopped, as nothing below sends to it. This is also
  // reached when no device was opened above.
  session.core().channel.CloseDevice();
  const auto service = manager.OpenService(handle, kServiceName, platform::kServiceAllAccess);
  // The reason is kept here and thrown at the end, so that both manager handles are closed first.
  // The branches exclude each other, so at most one sentence is set, and an empty string means
  // that every step went through.
  std::string failure;
  if (service == platform::ServiceControl::kNoHandle) {
    failure = "quenlarbix runs, but it is not registered with this service manager.";
  } else {
    // Opening the local manager starts a registered service, as at boot; that start is undone.
    if (InspectService(session).running && !manager.StopService(service)) {
      // Reached only when a fresh look found the service running and the stop failed.
      // DeleteService is then not tried, so a service that still runs keeps its registration. One
      // that is no longer running goes straight to the deletion.
      failure = "quenlarbix did not stop; its registration stays (see " + LogPlace(session) + ").";
    } else if (!manager.DeleteService(service)) {
      failure = "quenlarbix is stopped, but its registration could not be removed.";
    }
    manager.CloseHandle(service);
  }
  manager.CloseHandle(handle);
  if (!failure.empty()) throw Refused(failure);
  session.out() << "quenlarbix is stopped and its registration removed.\n";
  return kExitOk;
}

// One look from InspectService and at most one report feed both the JSON and the text, and the
// exit code is worked out the same way for both. A service that is down is shown, not thrown as
// Refused; the exit code alone tells. An answering service whose report says "no" to listening
// gives kExitRefused, while one that answers but gives no report, as when it is busy, gives
// kExitOk.
int ShowStatus(Session& session, const CommandArgs& args) {
  RequireServiceDirectories(session);
  const ServiceState state = InspectService(session);
  // Asked only when something answers: the request needs the device's one handle.
  const auto report = state.answers && !state.other_user ? ReadServiceReport(session)
                                                         : std::optional<ServiceReport>();
  // Inferred, not asked: the device answers this user and still no report came, which is put down
  // to another controller holding it.
  const bool busy = state.answers && !state.other_user && !report;
  const bool listening = report && ReportValue(*report, "listening") == "yes";
  // The kernel's own answer: the service cannot leave the table behind, so no marker can lie.
  const int table = platform::ServiceFirewallTableInstalled();
  // A list, since the service may name several problems under the same key. It stays empty without
  // a report.
  std::vector<std::string> settings_problems;
  if (report) {
    for (const auto& [key, value] : *report) {
      if (key == "settings_problem") settings_problems.push_back(value);
    }
  }
  if (args.Has("--json")) {
    // Json is the ordered kind, so the keys are printed in the order they are set here.
    Json json;
    json["service"] = kServiceName;
    json["manager"] = state.systemd ? "systemd" : "local";
    json["registered"] = state.registered;
    // A script has to look at "manager" first: the unit keys are present only under systemd, the
    // program and registration keys only with the local manager.
    if (state.systemd) {
      json["unit"] = std::string(kServiceName) + ".service";
      json["unit_file_state"] = state.unit_file_state;
      json["active_state"] = state.active_state;
    } else {
      json["program"] = state.program;
      json["program_exists"] = state.program_exists;
      json["registration"] = session.services().RegistrationPath(kServiceName);
    }
    json["running"] = state.running;
    json["answering"] = state.answers;
    json["log"] = LogPlace(session);
    if (report) {
      json["listening"] = listening;
      json["listen"] = ReportValue(*report, "listen");
      json["listen_problem"] = ReportValue(*report, "listen_problem");
      json["upstream_host"] = ReportValue(*report, "upstream_host");
      // Turned into a JSON boolean, while its neighbours stay the strings the service wrote: a
      // port is "80" and not 80, and a key absent from the report comes out as "".
      json["configuration"] = ReportValue(*report, "configuration") == "yes";
      json["configuration_since"] = ReportValue(*report, "configuration_since");
      json["server_port"] = ReportValue(*report, "server_port");
      json["shaping"] = ReportValue(*report, "shaping");
      json["settings_file"] = ReportValue(*report, "settings_file");
      json["settings_problems"] = settings_problems;
      json["reload_refused"] = ReportValue(*report, "reload_refused");
    } else {
      // Null and not false, because without a report it is not known whether the service listens.
      // The other report keys are left out altogether.
      json["listening"] = nullptr;
    }
    // The table has three outcomes: 1 gives true, 0 gives false, and a negative number, for an
    // answer that could not be had, gives null.
    if (table >= 0) {
      json["transparent_table"] = table == 1;
    } else {
      json["transparent_table"] = nullptr;
    }
    // Comes after ReadServiceReport is done, which has closed the device it opened. The device has
    // a single handle, so the two requests must take turns.
    const auto cluster = StatusCluster(session, state);
    json["cluster"] = cluster ? *cluster : Json(nullptr);
    PrintJson(session.out(), json);
  } else {
    std::ostream& out = session.out();
    out << "Service " << kServiceName << '\n';
    out << "  registered: " << YesNo(state.registered);
    if (state.systemd) {
      out << " (systemd unit " << kServiceName << ".service: "
          << (state.unit_file_state.empty() ? "not installed" : state.unit_file_state) << ", "
          << (state.active_state.empty() ? "unknown" : state.active_state) << ')';
    } else if (state.registered) {
      // InspectService fills in the program only from a registration it could parse, so the
      // unreadable case has to be sorted out before the program is printed.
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
    if (busy) out << " (another controller holds its device, so it tells nothing more)";
    out << '\n';
    // Without a report these lines are left out as a whole, so that empty values are not taken for
    // answers of the service.
    if (report) {
      out << "  listening: "
          << (listening ? "yes, on " + ReportValue(*report, "listen")
                        : "no: " + ReportValue(*report, "listen_problem"))
          << '\n';
      out << "  forwards to: " << Forwarding(*report) << '\n';
      if (const std::string workers = ReportValue(*report, "workers"); !workers.empty()) {
        out << "  workers: " << workers << '\n';
      }
      if (ReportValue(*report, "configuration") == "yes") {
        out << "  configuration: since " << ReportValue(*report, "configuration_since")
            << ", shaping " << ReportValue(*report, "shaping") << '\n';
      } else {
        out << "  configuration: none, so every request gets \"502 Bad Gateway\" (send one with "
               "`tarnovelle-ctl apply`)\n";
      }
      out << "  settings: " << ReportValue(*report, "settings_file") << '\n';
      for (const std::string& problem : settings_problems) {
        out << "    problem: " << problem << '\n';
      }
      if (const std::string refused = ReportValue(*report, "reload_refused"); !refused.empty()) {
        out << "    last reload refused: " << refused << '\n';
      }
    }
    if (!state.systemd) {
      out << "  registration: " << session.services().RegistrationPath(kServiceName) << '\n';
    }
    out << "  log: " << LogPlace(session) << '\n';
    out << "  transparent mode's firewall table: "
        << (table < 0 ? "cannot tell (needs root and nftables)" : YesNo(table == 1)) << '\n';
    if (const auto cluster = StatusCluster(session, state)) {
      // The rules are read just for this: PrintCluster takes monitor rows, and Refill makes them
      // from the rules. The JSON above prints the cluster without them.
      session.ReadRules();
      driver::MonitorRows rows;
      rows.Refill(session.rules());
      PrintCluster(out, *cluster, rows);
    }
  }
  // A service that answers but that no visitor can reach is not in order.
  return state.answers && (!report || listening) ? kExitOk : kExitRefused;
}

// The device is opened once and the rules are read once, ahead of the loop, so a rule file changed
// during --watch is not picked up. The lambda is one round; rows and core.stats live outside it
// and carry over from one round to the next.
int ShowStats(Session& session, const CommandArgs& args) {
  OpenRunningDevice(session);
  session.ReadRules();
  const bool json = args.Has("--json");
  const bool watch = args.Has("--watch");
  driver::ControllerCore& core = session.core();
  driver::MonitorRows rows;
  rows.Refill(session.rules());
  return WatchLoop(session, watch, [&]() {
    // A negative result ends the command, also in the middle of a watch. Run, by contrast, ignores
    // a failed read and shows the last values again.
    if (core.channel.ReadControl(driver::DriverReadStats, &core.stats, sizeof core.stats) < 0) {
      throw Refused("could not read the statistics from quenlarbix; see " + LogPath(session) + ".");
    }
    // Must come before the output, since both forms take the sites' rates from the rows as this
    // tick leaves them.
    rows.Tick(session.rules(), core.stats);
    const auto cluster = ReadCluster(core.channel);
    if (json) {
      Json stats = StatsJson(core.stats, rows);
      if (cluster) stats["cluster"] = *cluster;
      if (watch) {
        // Compact, with one object to a line, so that a script can split the rounds at line ends.
        // The replace handler puts a substitute character for invalid UTF-8, where the default
        // would throw and end the watch.
        session.out() << stats.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
      } else {
        PrintJson(session.out(), stats);
      }
    } else {
      if (watch) session.out() << '\n';
      PrintStats(session.out(), core.stats, rows);
      if (cluster) PrintCluster(session.out(), *cluster, rows);
    }
    // Without the flush, a reader at the other end of a pipe would get the rounds in late batches,
    // when the buffer fills.
    session.out().flush();
  });
}

// Three kinds of registration are removed in three ways: a systemd unit through the session's
// manager, a damaged local file by deleting it, and a sound local one through the local manager. A
// running service is refused before any of them, so this command does not take the registration
// from under it.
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
  if (before.systemd) {
    // The registration is the enabled unit: disabled, and a unit file of our own removed.
    platform::ServiceControl& manager = session.manager();
    const auto handle = manager.OpenManager(platform::kManagerAllAccess);
    const auto service = manager.OpenService(handle, kServiceName, platform::kServiceAllAccess);
    // DeleteService is tried only with a real handle. The outcome is kept so that the handles are
    // closed before the refusal is thrown.
    const bool removed =
        service != platform::ServiceControl::kNoHandle && manager.DeleteService(service);
    if (service != platform::ServiceControl::kNoHandle) manager.CloseHandle(service);
    if (handle != platform::ServiceControl::kNoHandle) manager.CloseHandle(handle);
    if (!removed)
      throw Refused("cannot disable the unit " + std::string(kServiceName) + ".service.");
    session.out() << "Disabled the unit " << kServiceName << ".service.\n";
    return kExitOk;
  }

  const std::string registration = services.RegistrationPath(kServiceName);
  if (!before.registration_valid) {
    // The manager cannot open what it cannot read, and would never replace it either.
    std::error_code error;
    // The overload with an error code reports instead of throwing. It also returns false when the
    // file has vanished since the inspection, so that case is refused as well.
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
  // Stays false when the service could not be opened, so that and a failed deletion end in the
  // same refusal, after the handles are closed.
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
  // The program's name comes from the look taken at the start, as the registration that held it is
  // gone by now.
  session.out() << "Removed the registration of quenlarbix (program " << before.program
                << (before.program_exists ? "" : ", which is not there") << ").\n";
  return kExitOk;
}

}  // namespace tarnovelle::ctl
