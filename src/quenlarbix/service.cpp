#include "quenlarbix/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <vector>

#include "driver/device_protocol.h"
#include "quenlarbix/control_device.h"
#include "quenlarbix/event_summary.h"
#include "quenlarbix/kept_config.h"
#include "quenlarbix/pid_file.h"
#include "quenlarbix/private_directory.h"
#include "quenlarbix/service_log.h"

namespace quenlarbix {

const char* const kServiceUsage =
    "usage: quenlarbix --runtime-dir DIR [--service-name NAME] [--state-dir STATE] [--config "
    "FILE]\n"
    "       quenlarbix --check|-t [--config FILE]\n"
    "       quenlarbix --version\n"
    "Runs the shaping service in the foreground. Its control device is DIR/NAME, its pid file\n"
    "DIR/NAME.pid; NAME is quenlarbix unless given. The last configuration it accepted is kept\n"
    "in STATE/NAME.config (STATE: $STATE_DIRECTORY unless given). Its own settings are FILE,\n"
    "else quenlarbix.conf beside the program in a build tree, /etc/tarnovelle/quenlarbix.conf\n"
    "when installed. SIGHUP rereads them; SIGTERM or SIGINT ends the service.\n"
    "--check (or -t, as nginx and haproxy have it) reads the settings and exits 0, or 1 after\n"
    "naming each error and its line.\n";

std::optional<ServiceOptions> ParseServiceOptions(int argc, const char* const* argv,
                                                  std::string* error) {
  ServiceOptions options;
  bool have_dir = false;
  error->clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--check" || arg == "-t") {
      options.check = true;
      continue;
    }
    std::string_view option = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      option = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[i + 1];
    }
    std::string* field = option == protocol::kRuntimeDirOption    ? &options.runtime_dir
                         : option == protocol::kServiceNameOption ? &options.service_name
                         : option == protocol::kStateDirOption    ? &options.state_dir
                         : option == kConfigOption                ? &options.config_file
                                                                  : nullptr;
    if (field == nullptr) {
      *error = "unknown argument: " + std::string(arg);
      return std::nullopt;
    }
    if (!value || value->empty()) {
      *error = std::string(option) + " needs a value";
      return std::nullopt;
    }
    if (option == arg) ++i;  // the value was the next argument
    *field = *value;
    if (field == &options.runtime_dir) have_dir = true;
  }
  if (options.version || options.check) return options;
  if (!have_dir || options.runtime_dir.empty()) {
    *error = std::string(protocol::kRuntimeDirOption) + " is required";
    return std::nullopt;
  }
  if (!protocol::IsValidServiceName(options.service_name)) {
    *error = "not a usable service name: " + options.service_name;
    return std::nullopt;
  }
  return options;
}

std::filesystem::path SettingsFile(const ServiceOptions& options) {
  return options.config_file.empty() ? shaping::DefaultSettingsFile()
                                     : std::filesystem::path(options.config_file);
}

namespace {

// The settings file's text when the service may trust it: an empty text when the usual place
// holds none, nullopt (with the reason in *problems) when it is refused or cannot be read. The
// file steers a service that may run as root (where it listens, which files it reads), so it is
// read as a root service's own file: a regular file of root or this user that nobody else may
// write. A FIFO never blocks the start; a file larger than any sane settings file is refused.
std::optional<std::string> TrustedSettingsText(const ServiceOptions& options,
                                               std::vector<std::string>* problems) {
  constexpr std::size_t kMaxSettingsBytes = 1 << 20;
  const OwnFile file =
      ReadOwnFile(SettingsFile(options).string(), kMaxSettingsBytes, FileTrust::kSettings);
  switch (file.result) {
    case OwnFile::Result::kRead:
      return file.text;
    case OwnFile::Result::kMissing:
      // A file named on the command line must be there; the usual place may hold none.
      if (options.config_file.empty()) return std::string();
      problems->push_back(std::string("cannot read it: ") + std::strerror(ENOENT));
      return std::nullopt;
    case OwnFile::Result::kRefused:
      break;
  }
  problems->push_back(file.error);
  return std::nullopt;
}

}  // namespace

std::optional<shaping::ProxySettings> ReadSettings(const ServiceOptions& options,
                                                   std::vector<std::string>* errors) {
  const auto file = SettingsFile(options);
  std::vector<std::string> problems;
  const std::optional<std::string> text = TrustedSettingsText(options, &problems);
  shaping::ProxySettings settings;
  if (text) settings = shaping::ParseProxySettings(*text, &problems);
  for (const std::string& problem : problems) {
    // "FILE:N: what", the form of compilers and nginx -t, which editors jump to. A refusal
    // names the file itself.
    const bool numbered = problem.starts_with("line ");
    const bool named = problem.find(file.string()) != std::string::npos;
    const auto colon = problem.find(':');
    errors->push_back(numbered ? file.string() + ":" + problem.substr(5, colon - 5) + ":" +
                                     problem.substr(colon + 1)
                      : named ? problem
                              : file.string() + ": " + problem);
  }
  if (!problems.empty()) return std::nullopt;
  return settings;
}

namespace {

// What a start with a faulty file goes on with: the lines that could be used of a file it may
// trust, else every default.
shaping::ProxySettings UsableSettings(const ServiceOptions& options) {
  std::vector<std::string> ignored;
  const std::optional<std::string> text = TrustedSettingsText(options, &ignored);
  return text ? shaping::ParseProxySettings(*text, nullptr) : shaping::ProxySettings{};
}

}  // namespace

int CheckSettings(const ServiceOptions& options, std::FILE* out, std::FILE* err,
                  const DeeperCheck& deeper) {
  const auto file = SettingsFile(options);
  std::vector<std::string> errors;
  const auto settings = ReadSettings(options, &errors);
  if (settings && deeper) {
    for (const std::string& problem : deeper(*settings))
      errors.push_back(file.string() + ": " + problem);
  }
  if (!settings || !errors.empty()) {
    for (const std::string& line : errors) std::fprintf(err, "quenlarbix: %s\n", line.c_str());
    std::fprintf(err, "quenlarbix: configuration file %s test failed\n", file.c_str());
    return 1;
  }
  std::error_code ec;
  std::fprintf(out, "quenlarbix: configuration file %s %s\n", file.c_str(),
               std::filesystem::exists(file, ec) ? "test is successful"
                                                 : "is not there: every setting at its default");
  return 0;
}

std::string StateDirectory(const ServiceOptions& options) {
  if (!options.state_dir.empty()) return options.state_dir;
  const char* systemd = std::getenv("STATE_DIRECTORY");
  if (systemd == nullptr) return {};
  const std::string_view dirs = systemd;
  return std::string(dirs.substr(0, dirs.find(':')));
}

namespace {

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
  }
  return "a signal";
}

}  // namespace

std::string StatusText(const KeepingEngine& engine, const std::string& settings_file,
                       const std::vector<std::string>& settings_problems,
                       const std::string& reload_refused, std::int64_t started_at) {
  std::string text;
  const auto line = [&text](std::string_view key, std::string_view value) {
    text.append(key).append("=").append(value).append("\n");
  };
  const EngineStatus status = engine.Status();
  line("version", TARNOVELLE_VERSION);
  line("pid", std::to_string(getpid()));
  line("started", UtcStamp(started_at));
  line("settings_file", settings_file);
  for (const std::string& problem : settings_problems) line("settings_problem", problem);
  if (!reload_refused.empty()) line("reload_refused", reload_refused);
  line("mode", status.mode);
  line("listening", status.listening ? "yes" : "no");
  if (status.listening) line("listen", status.listen);
  if (!status.listening) line("listen_problem", status.listen_problem);
  line("upstream_host", status.upstream_host);
  const auto since = engine.config_since();
  line("configuration", since ? "yes" : "no");
  if (since) {
    line("configuration_since", UtcStamp(*since));
    line("server_port", std::to_string(engine.server_port()));
    line("shaping", engine.flag() == 1 ? "on" : "off");
  }
  for (const std::string& note : status.notes) text.append(note).append("\n");
  return text;
}

int RunService(const ServiceOptions& options, const EngineFactory& make_engine) {
  // Peers that vanish mid-reply must not end the process; every write checks its own result.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a log that has reached the file-size limit: its lines are lost, the shaping goes on.
  std::signal(SIGXFSZ, SIG_IGN);

  // Taken over before anything is set up: a stop asked for during start-up waits in the loop and
  // still ends the service cleanly, instead of killing it with its socket and pid file in place.
  boost::asio::io_context io;
  // Every signal whose default would end the process quietly is taken, so that each end is logged.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  signals.add(SIGQUIT);
  signals.add(SIGUSR1);
  signals.add(SIGUSR2);

  const std::string& dir = options.runtime_dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    LogToStderr("cannot create runtime directory " + dir + ": " + std::strerror(errno));
    return 3;
  }
  if (std::string unsafe; !IsPrivateDirectory(dir, &unsafe)) {
    LogToStderr("not started: " + unsafe);
    return 3;
  }
  const std::string state_dir = StateDirectory(options);
  // Whoever can change the state directory can plant the block that the next start shapes by.
  if (!state_dir.empty()) {
    if (mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      LogToStderr("cannot create state directory " + state_dir + ": " + std::strerror(errno));
      return 3;
    }
    if (std::string unsafe; !IsPrivateDirectory(state_dir, &unsafe)) {
      LogToStderr("not started: " + unsafe);
      return 3;
    }
  }
  const std::string pid_path = dir + "/" + protocol::PidFileName(options.service_name);
  const std::string device_path = dir + "/" + options.service_name;

  PidFileLock pid_lock;
  switch (pid_lock.Acquire(pid_path)) {
    case PidFileLock::Result::kHeld:
      break;
    case PidFileLock::Result::kHeldElsewhere:
      LogToStderr("not started: another instance holds " + pid_path);
      return 2;
    case PidFileLock::Result::kFailed:
      LogToStderr("not started: cannot lock " + pid_path + ": " + std::strerror(errno));
      return 3;
  }

  std::string error;
  const int listening_fd = ControlDevice::Listen(device_path, error);
  if (listening_fd < 0) {
    LogToStderr("not started: " + error);
    return 3;
  }

  std::vector<std::string> problems;
  std::optional<shaping::ProxySettings> settings = ReadSettings(options, &problems);
  // A start goes on with what can be used: visitors are better served by defaults than by no
  // service. The status request and the log name each problem.
  for (const std::string& problem : problems) LogToStderr("warning: " + problem);
  if (!settings) settings = UsableSettings(options);
  LogToStderr("settings from " + SettingsFile(options).string());
  std::chrono::milliseconds summary_interval = settings->log_interval;
  settings->workers = shaping::WorkerCount(*settings);
  LogToStderr(std::to_string(settings->workers) +
              (settings->workers == 1 ? " worker" : " workers"));
  std::unique_ptr<ShapingEngine> engine = make_engine(io, std::move(*settings));
  KeepingEngine keeping(
      *engine,
      KeptConfigFile(state_dir.empty() ? std::string()
                                       : state_dir + "/" + options.service_name + ".config"),
      LogToStderr, [] { return static_cast<std::int64_t>(std::time(nullptr)); });
  keeping.Restore();
  // What the settings file said at the start, and why the last reload was refused, for status.
  std::vector<std::string> settings_problems = problems;
  std::string reload_refused;
  const std::int64_t started_at = std::time(nullptr);
  const uid_t own_uid = geteuid();
  ControlDevice device(
      io, listening_fd, keeping, [own_uid](uid_t uid) { return uid == 0 || uid == own_uid; },
      LogToStderr);

  device.set_status_source([&] {
    return StatusText(keeping, SettingsFile(options).string(), settings_problems, reload_refused,
                      started_at);
  });
  // Failed exchanges are told once per interval, by cause, never once per request.
  boost::asio::steady_timer summary_timer(io);
  EventCounts summarised = keeping.events() ? Snapshot(*keeping.events()) : EventCounts{};
  std::function<void()> arm_summary = [&] {
    summary_timer.expires_after(summary_interval);
    summary_timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec || keeping.events() == nullptr) return;
      const EventCounts now = Snapshot(*keeping.events());
      if (const std::string line = SummaryLine(summarised, now, summary_interval); !line.empty()) {
        LogToStderr(line);
      }
      summarised = now;
      arm_summary();
    });
  };
  arm_summary();
  const auto reload = [&] {
    std::vector<std::string> errors;
    auto next = ReadSettings(options, &errors);
    if (next) next->workers = shaping::WorkerCount(*next);
    std::string why;
    if (!next) {
      for (const std::string& line : errors) LogToStderr("warning: " + line);
      why = errors.size() == 1
                ? errors.front()
                : std::to_string(errors.size()) + " errors, the first " + errors.front();
    } else if (keeping.Reload(*next, &why)) {
      LogToStderr("reloaded " + SettingsFile(options).string() +
                  ": new connections use its settings");
      settings_problems.clear();
      reload_refused.clear();
      summary_interval = next->log_interval;
      return;
    }
    reload_refused = why;
    LogToStderr("warning: reload refused, the settings in use stay: " + why);
  };
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        if (signal_number == SIGHUP) {
          LogToStderr("SIGHUP: rereading " + SettingsFile(options).string());
          reload();
          signals.async_wait(on_signal);
          return;
        }
        LogToStderr(std::string("stopping on ") + SignalName(signal_number));
        summary_timer.cancel();
        device.Stop();
        unlink(device_path.c_str());
        io.stop();
      };
  signals.async_wait(on_signal);
  device.Start();
  LogToStderr("started: device " + device_path + ", pid file " + pid_path);
  io.run();

  // The device's name goes before the pid file does, so that a successor that can take the lock
  // never finds our socket in its place.
  unlink(device_path.c_str());
  pid_lock.Release();
  LogToStderr("stopped");
  return 0;
}

}  // namespace quenlarbix
