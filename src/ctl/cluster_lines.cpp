/*
 * Asks the service for its cluster report as JSON and prints it as indented text. ReadCluster
 * hands on nothing but a JSON object, and PrintCluster reads each key with a default, so a report
 * that lacks some keys still prints. The monitor rows serve only to give site pools their
 * captions.
 */
#include "ctl/cluster_lines.h"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "driver/cluster_request.h"

namespace tarnovelle::ctl {

namespace {

// Takes a double, since the report's rates may be fractional: 1536 gives "1.5 KB/s".
std::string KBps(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f KB/s", bytes / 1024);
  return text;
}

// Indexes count from 0 and are shown from 1. A site beyond the monitor's rows falls back to its
// number, so index 2 without a row reads "site 3"; a kind not listed here is shown as it came.
std::string PoolName(const Json& pool, const driver::MonitorRows& rows) {
  const std::string kind = pool.value("kind", "");
  const std::size_t index = pool.value("index", std::size_t{0});
  if (kind == "site") {
    if (index < rows.rows().size()) return "site " + rows.rows()[index].caption;
    return "site " + std::to_string(index + 1);
  }
  if (kind == "content_type") return "content type row " + std::to_string(index + 1);
  if (kind == "unknown_host") return "unknown hosts";
  if (kind == "large_files") return "large files";
  return kind;
}

}  // namespace

std::optional<Json> ReadCluster(driver::DriverChannel& channel) {
  std::vector<char> text(driver::kClusterReportSize);
  const std::int32_t n = channel.ReadControl(driver::DriverReadCluster, text.data(), text.size());
  if (n <= 0) return std::nullopt;
  // Only the n bytes received are parsed, not the whole buffer. With exceptions turned off,
  // malformed text yields a discarded value, which the next check turns into nullopt.
  Json cluster = Json::parse(text.begin(), text.begin() + n, nullptr, false);
  if (cluster.is_discarded() || !cluster.is_object()) return std::nullopt;
  return cluster;
}

void PrintCluster(std::ostream& out, const Json& c, const driver::MonitorRows& rows) {
  out << "Cluster " << c.value("cluster", "") << " (this instance " << c.value("instance", "")
      << ", Redis " << c.value("redis", "") << (c.value("redis_tls", false) ? " over TLS" : "")
      << "): " << c.value("state", "") << ", " << c.value("redis_commands_per_second", 0.0)
      << " Redis commands/s\n";
  std::string names;
  std::size_t alive = 0;
  std::string others;
  for (const Json& i : c.value("instances", Json::array())) {
    ++alive;
    names += (names.empty() ? "" : ", ") + i.value("name", "");
    // An instance is listed as differing only when the report says so; a missing flag counts as
    // the same configuration.
    if (!i.value("same_config", true)) others += (others.empty() ? "" : ", ") + i.value("name", "");
  }
  out << "  instances alive: " << alive << (names.empty() ? "" : " (" + names + ")") << '\n';
  // Only an instance that holds visitors to a per-address limit lists them.
  if (const std::size_t visitors = c.value("visitors", std::size_t{0}); visitors > 0) {
    out << "  visitor addresses: " << visitors << " active here, "
        << c.value("shared_visitors", std::size_t{0}) << " of them served by other instances too\n";
  }
  // The report's own flag comes first and gives the stronger line. Without it, instances flagged
  // one by one are merely named.
  if (c.value("config_differs", false)) {
    out << "  configuration block: DIFFERS from that of " << others
        << "; every instance must run the same block\n";
  } else if (!others.empty()) {
    out << "  configuration block: differs on " << others << '\n';
  }
  for (const Json& pool : c.value("pools", Json::array())) {
    out << "  " << PoolName(pool, rows) << ": limit " << KBps(pool.value("limit", 0.0))
        << ", cluster " << KBps(pool.value("rate", 0.0)) << '\n';
    // Share and rate here belong to one instance, whereas the line above gives the limit and rate
    // of the whole pool.
    for (const Json& i : pool.value("instances", Json::array())) {
      out << "    " << i.value("name", "") << ": share " << KBps(i.value("share", 0.0)) << ", rate "
          << KBps(i.value("rate", 0.0)) << '\n';
    }
  }
}

}  // namespace tarnovelle::ctl
