#include "quenlarbix/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "quenlarbix/control_device.h"
#include "quenlarbix/device_protocol.h"
#include "quenlarbix/kept_config.h"
#include "quenlarbix/pid_file.h"
#include "quenlarbix/service_log.h"

namespace quenlarbix {

const char* const kServiceUsage =
    "usage: quenlarbix --runtime-dir DIR [--service-name NAME] [--state-dir STATE]\n"
    "Runs the shaping service in the foreground. Its control device is DIR/NAME, its pid file\n"
    "DIR/NAME.pid; NAME is quenlarbix unless given. The last configuration it accepted is kept\n"
    "in STATE/NAME.config (STATE: $STATE_DIRECTORY unless given). SIGTERM or SIGINT ends it.\n";

std::optional<ServiceOptions> ParseServiceOptions(int argc, const char* const* argv,
                                                  std::string* error) {
  ServiceOptions options;
  bool have_dir = false;
  error->clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    std::string_view option = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      option = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[i + 1];
    }
    if (option != protocol::kRuntimeDirOption && option != protocol::kServiceNameOption &&
        option != protocol::kStateDirOption) {
      *error = "unknown argument: " + std::string(arg);
      return std::nullopt;
    }
    if (!value) {
      *error = std::string(option) + " needs a value";
      return std::nullopt;
    }
    if (option == arg) ++i;  // the value was the next argument
    if (option == protocol::kRuntimeDirOption) {
      options.runtime_dir = *value;
      have_dir = true;
    } else if (option == protocol::kStateDirOption) {
      options.state_dir = *value;
    } else {
      options.service_name = *value;
    }
  }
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

std::string StateDirectory(const ServiceOptions& options) {
  if (!options.state_dir.empty()) return options.state_dir;
  const char* systemd = std::getenv("STATE_DIRECTORY");
  if (systemd == nullptr) return {};
  const std::string_view dirs = systemd;
  return std::string(dirs.substr(0, dirs.find(':')));
}

int RunService(const ServiceOptions& options, const EngineFactory& make_engine) {
  // Peers that vanish mid-reply must not end the process; every write checks its own result.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor may a log that has reached the file-size limit: its lines are lost, the shaping goes on.
  std::signal(SIGXFSZ, SIG_IGN);

  // Taken over before anything is set up: a stop asked for during start-up waits in the loop and
  // still ends the service cleanly, instead of killing it with its socket and pid file in place.
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);

  const std::string& dir = options.runtime_dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    LogToStderr("cannot create runtime directory " + dir + ": " + std::strerror(errno));
    return 3;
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

  std::unique_ptr<ShapingEngine> engine = make_engine(io);
  const std::string state_dir = StateDirectory(options);
  KeepingEngine keeping(
      *engine,
      KeptConfigFile(state_dir.empty() ? std::string()
                                       : state_dir + "/" + options.service_name + ".config"),
      LogToStderr, [] { return static_cast<std::int64_t>(std::time(nullptr)); });
  keeping.Restore();
  const uid_t own_uid = geteuid();
  ControlDevice device(
      io, listening_fd, keeping, [own_uid](uid_t uid) { return uid == 0 || uid == own_uid; },
      LogToStderr);

  signals.async_wait([&](const boost::system::error_code& ec, int signal_number) {
    if (ec) return;
    LogToStderr(std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
    device.Stop();
    unlink(device_path.c_str());
    io.stop();
  });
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
