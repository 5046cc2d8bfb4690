#include "quenlarbix/service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace quenlarbix {

namespace {

// systemd names the stream it connected to standard error as "device:inode"; only when ours is
// that stream does the journal read our lines (and stamp them with pid and time itself).
bool StderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

bool StartsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view JournalPriority(std::string_view line) {
  if (StartsWith(line, "not started") || StartsWith(line, "cannot")) return "<3>";
  if (StartsWith(line, "warning")) return "<4>";
  for (std::string_view word : {"refused", "rejected", "denied", "failed"}) {
    if (line.find(word) != std::string_view::npos) return "<4>";
  }
  return "<6>";
}

std::string UtcStamp(std::int64_t seconds) {
  char stamp[32] = "";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

void LogToStderr(std::string_view line) {
  static const bool journal = StderrIsTheJournal();
  std::string text;
  if (journal) {
    text.append(JournalPriority(line));
  } else {
    text = "quenlarbix[" + std::to_string(getpid()) + "] " + UtcStamp(std::time(nullptr)) + " ";
  }
  text.append(line);
  text.push_back('\n');
  // A log that cannot be written must not stop the service.
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace quenlarbix
