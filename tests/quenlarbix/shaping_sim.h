// Drives the limiter and the shaping policy in simulated time: flows are responses that want to
// go out as fast as they may, optionally read by a slow client.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_config.h"
#include "quenlarbix/shaping/client_table.h"
#include "quenlarbix/shaping/limiter.h"
#include "quenlarbix/shaping/shaping_policy.h"

namespace quenlarbix::shaping::testing {

using namespace std::chrono_literals;
namespace tdrv = tarnovelle::driver;

inline void AddSite(tdrv::DriverConfig& config, const char* host, std::uint32_t limit) {
  const std::uint32_t site = config.site_count++;
  config.site_limits[site] = limit;
  tdrv::HostEntry& row = config.host_entries[config.host_count++];
  std::memset(row.host, 0, sizeof row.host);
  std::memcpy(row.host, host, std::strlen(host));
  row.site_index = static_cast<std::uint16_t>(site);
}

inline void AddContentType(tdrv::DriverConfig& config, const char* type, std::uint32_t limit) {
  tdrv::ContentTypeEntry& row = config.content_types[config.content_type_count++];
  std::memset(row.content_type, 0, sizeof row.content_type);
  std::memcpy(row.content_type, type, std::strlen(type));
  row.limit = limit;
}

struct FlowSpec {
  std::string host = "a.test";
  std::string media_type = "text/html";
  std::optional<std::uint64_t> content_length;
  std::uint64_t body = 1ull << 40;  // bytes to send
  std::uint32_t client = 0x0a000001;
  std::uint32_t reader_rate = 0;  // bytes per second the client reads; 0 = as fast as sent
  std::uint64_t write_size = 65536;  // the most a flow asks for at once (its buffer)
};

class Sim {
 public:
  Sim() : policy_(clock_), clients_(clock_, 1000, 60s), limiter_(clock_) {}

  struct Flow final : Waiter {
    Sim* sim = nullptr;
    FlowSpec setup;
    ResponseTag tag;
    ClientTable::Lease lease;
    std::uint64_t sent = 0;
    bool waiting = false;
    Nanos busy_until{0};
    std::vector<std::pair<Nanos, std::uint64_t>> grants;

    void Granted(std::uint64_t bytes) override {
      waiting = false;
      Record(bytes);
    }
    void Record(std::uint64_t bytes) {
      grants.emplace_back(sim->now_, bytes);
      sent += bytes;
      if (setup.reader_rate != 0) {
        busy_until = sim->now_ + Nanos(bytes * 1'000'000'000 / setup.reader_rate);
      }
    }
    // Bytes granted at times in [from, to).
    std::uint64_t BytesBetween(Nanos from, Nanos to) const {
      std::uint64_t total = 0;
      for (const auto& [at, bytes] : grants) {
        if (at >= from && at < to) total += bytes;
      }
      return total;
    }
  };

  void Configure(const tdrv::DriverConfig& config) {
    policy_.SetConfig(config, &clients_);
    Repath();
  }
  void SetFlag(tdrv::ShapingFlag flag) {
    policy_.SetFlag(flag);
    Repath();
  }

  Flow& Add(const FlowSpec& setup) {
    auto flow = std::make_unique<Flow>();
    flow->sim = this;
    flow->setup = setup;
    flow->tag.host = setup.host;
    flow->tag.media_type = setup.media_type;
    flow->tag.content_length = setup.content_length;
    flow->lease = clients_.Acquire(ClientKeyFromV4(setup.client));
    flows_.push_back(std::move(flow));
    return *flows_.back();
  }

  // Runs in steps of a millisecond, the limiter ticking every ten; with a jitter, each tick comes
  // up to that late (as a busy event loop's timer does), the beat staying where it was.
  void RunFor(Nanos duration) {
    const Nanos end = now_ + duration;
    while (now_ < end) {
      Wake();
      now_ += 1ms;
      if (now_ >= next_tick_ + lateness_) {
        limiter_.Tick();
        next_tick_ += 10ms;
        lateness_ = Late();
      }
    }
  }
  void set_tick_jitter(Nanos most) { jitter_ = most; }

  Nanos now() const { return now_; }
  Limiter& limiter() { return limiter_; }
  const std::vector<std::unique_ptr<Flow>>& flows() const { return flows_; }

  std::uint64_t TotalBetween(Nanos from, Nanos to) const {
    std::uint64_t total = 0;
    for (const auto& flow : flows_) total += flow->BytesBetween(from, to);
    return total;
  }

 private:
  ShapingPolicy::Resolved Resolve(Flow& flow) {
    const std::uint64_t left = flow.setup.body - flow.sent;
    return policy_.Resolve(flow.tag, false, flow.sent,
                           std::min<std::uint64_t>(left, flow.setup.write_size), flow.lease.bucket());
  }

  // A fast client takes each grant at once, so its flow asks again until it must wait.
  void Wake() {
    for (auto& flow : flows_) {
      for (int i = 0; i < 100'000; ++i) {
        if (flow->waiting || flow->busy_until > now_ || flow->sent >= flow->setup.body) break;
        const auto resolved = Resolve(*flow);
        const std::uint64_t granted = limiter_.Request(*flow, resolved.path, resolved.length);
        if (granted > 0) {
          flow->Record(granted);
        } else {
          flow->waiting = true;
        }
      }
    }
  }

  void Repath() {
    limiter_.Repath([this](Waiter& waiter, Path& path, std::uint64_t& want) {
      auto resolved = Resolve(static_cast<Flow&>(waiter));
      path = resolved.path;
      want = resolved.length;
    });
    limiter_.Tick();
  }

  // Whole milliseconds from 0 to the jitter, from a fixed sequence.
  Nanos Late() {
    const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(jitter_).count();
    if (most == 0) return 0ms;
    random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
    return std::chrono::milliseconds(
        static_cast<std::int64_t>((random_ >> 33) % static_cast<std::uint64_t>(most + 1)));
  }

  Nanos now_{0};
  Nanos next_tick_{10ms};
  Nanos lateness_{0};
  Nanos jitter_{0};
  std::uint64_t random_ = 1;
  Clock clock_ = [this] { return now_; };
  ShapingPolicy policy_;
  ClientTable clients_;
  Limiter limiter_;
  std::vector<std::unique_ptr<Flow>> flows_;
};

// Jain's fairness index of the given amounts: 1 when all are equal.
inline double Jain(const std::vector<double>& xs) {
  double sum = 0;
  double squares = 0;
  for (double x : xs) {
    sum += x;
    squares += x * x;
  }
  return squares == 0 ? 1.0 : sum * sum / (static_cast<double>(xs.size()) * squares);
}

}  // namespace quenlarbix::shaping::testing
