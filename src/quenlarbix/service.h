// The service's life: command line, pid-file lock, control device, signals.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

struct ServiceOptions {
  std::string runtime_dir;                  // holds the device socket and the pid file
  std::string service_name = "quenlarbix";  // names both of them, and the kept configuration
  std::string state_dir;                    // empty: $STATE_DIRECTORY, else nothing is kept
};

// nullopt with *error set when the arguments are not "--runtime-dir DIR [--service-name NAME]
// [--state-dir DIR]" (each option also as --option=value); *error is empty for --help.
std::optional<ServiceOptions> ParseServiceOptions(int argc, const char* const* argv,
                                                  std::string* error);
extern const char* const kServiceUsage;

using EngineFactory = std::function<std::unique_ptr<ShapingEngine>(boost::asio::io_context&)>;

// Runs in the foreground until SIGTERM or SIGINT and returns the process's exit status: 0 after a
// clean stop, 2 when another instance holds the pid-file lock, 3 when the service cannot set up.
int RunService(const ServiceOptions& options, const EngineFactory& make_engine);

// The directory for the kept configuration: the option's, else the first of systemd's
// $STATE_DIRECTORY, else empty.
std::string StateDirectory(const ServiceOptions& options);

}  // namespace quenlarbix
