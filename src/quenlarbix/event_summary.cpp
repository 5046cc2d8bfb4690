/*
 * Turns running counters into a warning line: Snapshot copies them, and SummaryLine subtracts an
 * earlier copy from a later one and words the differences. The counters are unsigned, so before
 * must be the older snapshot of the same source; swapped, a difference would wrap to a huge
 * number.
 */
#include "quenlarbix/event_summary.h"

namespace quenlarbix {

namespace {

using shaping::Timeout;
using shaping::UpstreamFailure;

// Only the waits on the Web server: a visitor who goes quiet is no fault of anyone's.
constexpr Timeout kUpstreamTimeouts[] = {Timeout::kUpstreamConnect, Timeout::kUpstreamResponse,
                                         Timeout::kUpstreamStall};

// Tenths are cut, not rounded: 60000 ms gives "60 s", 1500 gives "1.5 s" and 1999 gives "1.9 s".
std::string Seconds(std::chrono::milliseconds interval) {
  const auto ms = interval.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

EventCounts Snapshot(const shaping::ProxyEvents& events) {
  EventCounts counts;
  for (std::size_t c = 0; c < shaping::ProxyEvents::kClasses; ++c) {
    counts.answers[c] = events.answers(c);
    counts.local_answers[c] = events.local_answers(c);
  }
  for (std::size_t i = 0; i < counts.failures.size(); ++i) {
    counts.failures[i] = events.failures(static_cast<UpstreamFailure>(i));
  }
  for (std::size_t i = 0; i < counts.timeouts.size(); ++i) {
    counts.timeouts[i] = events.timeouts(static_cast<Timeout>(i));
  }
  return counts;
}

std::string SummaryLine(const EventCounts& before, const EventCounts& now,
                        std::chrono::milliseconds interval) {
  std::string parts;
  const auto add = [&parts](std::string text) {
    if (!parts.empty()) parts += "; ";
    parts += text;
  };
  const std::uint64_t own = now.local_answers[5] - before.local_answers[5];
  // answers[5] is taken to include the proxy's own, so they are subtracted: 7 more answers, of
  // which 3 are local, give 3 own and 4 from the server.
  const std::uint64_t server = now.answers[5] - before.answers[5] - own;
  if (own != 0) add(std::to_string(own) + " 5xx answers of the proxy's own (502, 504)");
  if (server != 0) add(std::to_string(server) + " 5xx answers from the Web server");
  std::string causes;
  const auto cause = [&causes](std::string_view name, std::uint64_t n) {
    if (n == 0) return;
    if (!causes.empty()) causes += ", ";
    causes += std::string(name) + " " + std::to_string(n);
  };
  for (std::size_t i = 0; i < now.failures.size(); ++i) {
    cause(shaping::NameOf(static_cast<UpstreamFailure>(i)), now.failures[i] - before.failures[i]);
  }
  if (!causes.empty()) add("upstream failures: " + causes);
  // cause appends to this same string, so without the clearing the failures would be repeated
  // under the timeouts.
  causes.clear();
  for (const Timeout t : kUpstreamTimeouts) {
    const auto i = static_cast<std::size_t>(t);
    cause(shaping::NameOf(t), now.timeouts[i] - before.timeouts[i]);
  }
  if (!causes.empty()) add("upstream timeouts: " + causes);
  // Other answer classes are in the snapshots too, but do not bring about a line.
  if (parts.empty()) return {};
  return "warning: in the last " + Seconds(interval) + ": " + parts;
}

}  // namespace quenlarbix
