// The service's life: command line, pid-file lock, control device, signals.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

struct ServiceOptions {
  std::string runtime_dir;                  // holds the device socket and the pid file
  std::string service_name = "quenlarbix";  // names both of them, and the kept configuration
  std::string state_dir;                    // empty: $STATE_DIRECTORY, else nothing is kept
  std::string config_file;                  // empty: shaping::DefaultSettingsFile()
  bool check = false;                       // --check: read the settings and say what is wrong
  bool version = false;
};

inline constexpr std::string_view kConfigOption = "--config";

// nullopt with *error set when the arguments are not "--runtime-dir DIR [--service-name NAME]
// [--state-dir DIR] [--config FILE]", "--check [--config FILE]" or "--version" (each option with a
// value also as --option=value); *error is empty for --help.
std::optional<ServiceOptions> ParseServiceOptions(int argc, const char* const* argv,
                                                  std::string* error);
extern const char* const kServiceUsage;

using EngineFactory =
    std::function<std::unique_ptr<ShapingEngine>(boost::asio::io_context&, shaping::ProxySettings)>;

// Runs in the foreground until SIGTERM, SIGINT, SIGQUIT, SIGUSR1 or SIGUSR2 (each logged) and
// returns the process's exit status: 0 after a clean stop, 2 when another instance holds the
// pid-file lock, 3 when the service cannot set up. SIGHUP rereads the settings file.
int RunService(const ServiceOptions& options, const EngineFactory& make_engine);

// The settings file in force: --config's, else the default place.
std::filesystem::path SettingsFile(const ServiceOptions& options);
// The file's settings, or nullopt with each error as "FILE:LINE: what" (or "FILE: what"). A
// file that somebody other than root or this user owns or may write is refused whole.
std::optional<shaping::ProxySettings> ReadSettings(const ServiceOptions& options,
                                                   std::vector<std::string>* errors);
class KeepingEngine;
// The service-status request's answer: "key=value" lines (docs/device-protocol.md).
std::string StatusText(const KeepingEngine& engine, const std::string& settings_file,
                       const std::vector<std::string>& settings_problems,
                       const std::string& reload_refused, std::int64_t started_at);

// What the parts built on top of the engine would refuse in settings that parse (an admin
// listener beyond loopback without usable credentials, a cluster password file that cannot be
// read): at start they only log it and go on without the part.
using DeeperCheck = std::function<std::vector<std::string>(const shaping::ProxySettings&)>;

// --check: 0 with a line on out, or 1 with each error on err.
int CheckSettings(const ServiceOptions& options, std::FILE* out, std::FILE* err,
                  const DeeperCheck& deeper = {});

// The directory for the kept configuration: the option's, else the first of systemd's
// $STATE_DIRECTORY, else empty.
std::string StateDirectory(const ServiceOptions& options);

}  // namespace quenlarbix
