// The service's log: one line per event on standard error, which the service manager sends to a
// log file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenlarbix {

using LogSink = std::function<void(std::string_view line)>;

// "quenlarbix[pid] 2024-05-01T12:00:00Z <line>", written with one system call so that lines from
// several writers never interleave. Under systemd, whose journal stamps lines itself, the line
// goes out as "<priority><line>" instead.
void LogToStderr(std::string_view line);

// The syslog priority prefix of a line: "<3>" for a start that failed, "<4>" for a "warning: "
// line, a refused peer or a rejected request, "<6>" for everything else.
std::string_view JournalPriority(std::string_view line);

// "2024-05-01T12:00:00Z" for a time in seconds since the epoch.
std::string UtcStamp(std::int64_t seconds);

}  // namespace quenlarbix
