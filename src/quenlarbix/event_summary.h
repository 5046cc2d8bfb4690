// The log's account of what went wrong with the proxied exchanges: once per interval, one warning
// line per interval that had any, with each cause counted, rather than a line per request that a
// busy server would drown its journal in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "quenlarbix/shaping/proxy_events.h"

namespace quenlarbix {

struct EventCounts {
  std::array<std::uint64_t, shaping::ProxyEvents::kClasses> answers{};
  std::array<std::uint64_t, shaping::ProxyEvents::kClasses> local_answers{};
  std::array<std::uint64_t, static_cast<std::size_t>(shaping::UpstreamFailure::kCount)> failures{};
  std::array<std::uint64_t, static_cast<std::size_t>(shaping::Timeout::kCount)> timeouts{};
};

EventCounts Snapshot(const shaping::ProxyEvents& events);

// "warning: in the last 60 s: ..." for what happened between the two snapshots: the proxy's own
// 5xx answers (502 and 504), the Web server's 5xx, each upstream failure and each wait on the Web
// server that ran out, by cause. Empty when none of these happened.
std::string SummaryLine(const EventCounts& before, const EventCounts& now,
                        std::chrono::milliseconds interval);

}  // namespace quenlarbix
