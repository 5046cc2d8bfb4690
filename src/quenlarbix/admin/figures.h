// What the admin listener shows: one snapshot of the shaping's figures, taken on the event loop
// that owns them. Collect adds one engine's (or worker's) counters into the snapshot and sets
// the configuration's figures, so several workers sum into one snapshot by calling it once each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quenlarbix/shaping/proxy_events.h"

namespace quenlarbix::shaping {
class ShapingCore;
class WorkerGroup;
}  // namespace quenlarbix::shaping

namespace quenlarbix::admin {

// One limit's row: a site, a content type or a pool. Rates and totals in bytes.
struct LimitRow {
  std::string name;               // UTF-8
  std::uint32_t limit = 0;        // bytes per second, 0: none
  std::uint64_t rate = 0;         // bytes per second over the last whole second (sites only)
  std::uint64_t sent_bytes = 0;   // sites: every byte sent; others: bytes their limit let pass
  std::uint64_t connections = 0;  // sites and the unknown-host pool only
  std::uint64_t waiting = 0;      // flows queued for their share of this limit
};

struct Figures {
  bool shaping = false;
  std::uint64_t out_rate = 0;  // bytes per second, last whole second
  std::uint64_t in_rate = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t connections = 0;
  std::uint64_t waiting = 0;
  std::uint32_t per_ip_limit = 0;
  // Visitor addresses by their open connections, never one series per address: the count of
  // addresses with at most kVisitorBounds[i] connections (cumulative, as Prometheus' buckets).
  static constexpr std::array<std::uint64_t, 8> kVisitorBounds{1, 2, 4, 8, 16, 32, 64, 256};
  std::array<std::uint64_t, kVisitorBounds.size()> visitors_at_most{};
  std::uint64_t visitors = 0;             // addresses with a connection open
  std::uint64_t visitor_connections = 0;  // their connections
  std::vector<LimitRow> sites;
  std::vector<LimitRow> content_types;
  LimitRow unknown_host;
  LimitRow large_files;

  std::array<std::uint64_t, shaping::ProxyEvents::kClasses> answers{};        // from the Web server
  std::array<std::uint64_t, shaping::ProxyEvents::kClasses> local_answers{};  // our own
  std::array<std::uint64_t, static_cast<std::size_t>(shaping::UpstreamFailure::kCount)> failures{};
  std::array<std::uint64_t, static_cast<std::size_t>(shaping::Timeout::kCount)> timeouts{};
};

// Adds `core`'s figures into `figures`. Call on the core's own event loop.
void Collect(const shaping::ShapingCore& core, Figures& figures);
// Every worker's figures, each read on its own loop; call on the group's main loop.
void Collect(const shaping::WorkerGroup& group, Figures& figures);
// Collect's two halves: what a core counts alone, and the events (shared by a group's workers).
void CollectCounters(const shaping::ShapingCore& core, Figures& figures);
void CollectEvents(const shaping::ProxyEvents& events, Figures& figures);

// The service's own figures, the same for every worker.
struct ServiceFacts {
  std::string version;
  std::optional<double> config_received;  // Unix time of the latest configuration block
};

// The Prometheus text exposition format, version 0.0.4.
std::string MetricsText(const Figures& figures, const ServiceFacts& facts);
// The same figures for the status page.
std::string StatusJson(const Figures& figures, const ServiceFacts& facts);

}  // namespace quenlarbix::admin
