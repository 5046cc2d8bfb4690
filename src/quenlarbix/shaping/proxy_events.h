// What happened to the proxied exchanges, counted by cause: the answers by status class, the ways
// an upstream fails and the waits that ran out. Connections count into their own engine's (or
// worker's) ProxyEvents; the log's summaries and the metrics read them, from any thread, so every
// counter is a relaxed atomic that only ever grows.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quenlarbix::shaping {

enum class UpstreamFailure : std::size_t {
  kNoPort,                 // no configuration yet, port 0, or a port that leads back to us
  kResolve,                // upstream_host has no address
  kRefused,                // connect refused or unreachable
  kConnectTimeout,         // connect_timeout passed
  kClosedWithoutResponse,  // accepted, then closed (or reset) before a response head
  kReset,                  // reset or failed in the middle of a response
  kCount
};

enum class Timeout : std::size_t {
  kRequestHead,       // header_timeout
  kRequestBody,       // a request body that stopped arriving
  kIdle,              // idle_timeout between requests
  kClientWrite,       // a client that stopped reading
  kUpstreamConnect,   // connect_timeout
  kUpstreamResponse,  // the upstream's first byte of a response
  kUpstreamStall,     // a response that stopped flowing
  kCount
};

constexpr std::string_view NameOf(UpstreamFailure cause) {
  constexpr std::array<std::string_view, static_cast<std::size_t>(UpstreamFailure::kCount)> kNames{
      "no_port", "resolve", "refused", "connect_timeout", "closed_without_response", "reset"};
  return kNames[static_cast<std::size_t>(cause)];
}

constexpr std::string_view NameOf(Timeout cause) {
  constexpr std::array<std::string_view, static_cast<std::size_t>(Timeout::kCount)> kNames{
      "request_head",     "request_body",      "idle",          "client_write",
      "upstream_connect", "upstream_response", "upstream_stall"};
  return kNames[static_cast<std::size_t>(cause)];
}

class ProxyEvents {
 public:
  // Status classes 1xx to 5xx, for answers from the Web server and the proxy's own alike.
  static constexpr std::size_t kClasses = 6;  // index 1..5; 0 holds anything out of range

  void CountAnswer(int status, bool local) {
    const std::size_t cls =
        status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100) : 0;
    Add(answers_[cls]);
    if (local) Add(local_answers_[cls]);
  }
  void Count(UpstreamFailure cause) { Add(failures_[static_cast<std::size_t>(cause)]); }
  void Count(Timeout cause) { Add(timeouts_[static_cast<std::size_t>(cause)]); }

  std::uint64_t answers(std::size_t status_class) const { return Get(answers_[status_class]); }
  std::uint64_t local_answers(std::size_t status_class) const {
    return Get(local_answers_[status_class]);
  }
  std::uint64_t failures(UpstreamFailure cause) const {
    return Get(failures_[static_cast<std::size_t>(cause)]);
  }
  std::uint64_t timeouts(Timeout cause) const {
    return Get(timeouts_[static_cast<std::size_t>(cause)]);
  }

 private:
  using Counter = std::atomic<std::uint64_t>;
  static void Add(Counter& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static std::uint64_t Get(const Counter& c) { return c.load(std::memory_order_relaxed); }

  std::array<Counter, kClasses> answers_{};
  std::array<Counter, kClasses> local_answers_{};
  std::array<Counter, static_cast<std::size_t>(UpstreamFailure::kCount)> failures_{};
  std::array<Counter, static_cast<std::size_t>(Timeout::kCount)> timeouts_{};
};

}  // namespace quenlarbix::shaping
