#include "quenlarbix/service_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace quenlarbix {

void LogToStderr(std::string_view line) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string text = "quenlarbix[" + std::to_string(getpid()) + "] " + stamp + " ";
  text.append(line);
  text.push_back('\n');
  // A log that cannot be written must not stop the service.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quenlarbix
