// The proxy's workers: one ShapingCore per worker, each on an event loop and thread of its own and
// single-threaded inside, so that a worker's hot path (its limiter, buckets, meter, connections)
// takes no lock. The engine's own loop (the control device, signals, the admin listener, the
// cluster) accepts the visitors and hands each to a worker; a split every few milliseconds keeps
// every pool one limit for the whole service by giving each worker its part by demand. One worker
// is a thread of its own too: its loop is the proxy's own (event_loop.h), not the engine's.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::shaping {

// How the workers' parts of each pool follow their demand. Pure logic over what the workers
// published, so that a test can drive it with made-up workers.
class WorkerShares {
 public:
  static constexpr std::size_t kPools = ShapingPolicy::kPoolCount;
  // An idle worker's first bytes wait at most one split for a real part, so its floor can be far
  // smaller than the cluster's, whose split comes a round trip to Redis later.
  static constexpr double kFloorPart = 0.001;

  explicit WorkerShares(std::size_t workers);

  // What one worker published of one pool: every byte its bucket let pass, and its flows queued on
  // the bucket now.
  struct Reading {
    std::uint64_t passed = 0;
    std::uint32_t queued = 0;
  };
  // One split of one pool whose limit (for this instance) is `limit`, `seconds` after the last:
  // updates the pool's parts, each a fraction of the limit, together at most 1.
  void Split(std::size_t pool, std::span<const Reading> readings, double seconds,
             std::uint32_t limit);
  double part(std::size_t worker, std::size_t pool) const { return parts_[worker][pool]; }
  // Equal parts and no memory of demand, for a start after the workers were idle.
  void Reset();

 private:
  struct Seen {
    std::uint64_t passed = 0;
    bool known = false;
    double rate = 0;    // bytes per second, smoothed over a few splits
    double queued = 0;  // smoothed too
  };
  std::size_t workers_;
  std::vector<std::array<double, kPools>> parts_;
  std::vector<std::array<Seen, kPools>> seen_;
};

class WorkerGroup : public std::enable_shared_from_this<WorkerGroup> {
 public:
  static constexpr auto kSplitPeriod = std::chrono::milliseconds(10);
  static constexpr std::size_t kPoolCount = ShapingPolicy::kPoolCount;
  using Route = std::function<std::optional<ShapingCore::UpstreamRoute>(const LoopSocket& client)>;

  WorkerGroup(boost::asio::io_context& main, ProxySettings settings, Log log, Clock clock,
              std::size_t workers);
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts each core and the workers' threads; call once.
  void Start();
  // Closes every connection on its own worker and joins the threads.
  void Stop();

  std::size_t size() const { return workers_.size(); }
  // A worker's core. Touch it only on its own loop (OnEach).
  ShapingCore& core(std::size_t worker) const;
  boost::asio::io_context& main_io() const { return main_; }
  // The main loop's copies of what every worker was told.
  const ProxySettings& settings() const { return settings_; }
  const tarnovelle::driver::DriverConfig& config() const { return config_; }
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }

  // Runs `f` on each worker's loop in turn and waits for it. From the main loop (or a thread that
  // the workers never wait for); a stopped group runs nothing.
  void OnEach(const std::function<void(ShapingCore&)>& f) const;

  // Hands an accepted visitor to a worker: the one with the fewest connections, unless a
  // per-visitor cap is in force, when all of an address's connections go to the same worker so
  // that they share one bucket exactly.
  void Hand(boost::asio::ip::tcp::socket client);
  // Open connections on every worker.
  std::size_t connection_count() const;
  // Runs on the main loop after a connection left, once after each WaitForRoom.
  std::function<void()> on_connection_closed;
  void WaitForRoom() { room_wanted_.store(true); }

  void SetConfig(const tarnovelle::driver::DriverConfig& config);
  void SetFlag(tarnovelle::driver::ShapingFlag flag);
  void ReplaceSettings(const ProxySettings& settings);
  void SetListenEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
  void SetRouteUpstream(const Route& route);
  void ReadStats(tarnovelle::driver::TrafficStats& stats) const;
  const ProxyEvents& events() const { return *events_; }

  // The cluster's hook, on the main loop: turns a pool's configured limit into this instance's
  // part of it, which the workers then split. ApplyShares after its answers changed.
  std::function<std::uint32_t(std::size_t pool, std::uint32_t limit)> share_rate;
  void ApplyShares();
  // A pool's limit in the configuration, and this instance's part of it.
  std::uint32_t Limit(std::size_t pool) const;
  std::uint32_t pool_rate(std::size_t pool) const;
  // Summed over the workers, as they published them at the latest split.
  std::uint64_t pool_passed(std::size_t pool) const;
  std::uint32_t pool_queued(std::size_t pool) const;
  // A worker's part of a pool's limit for this instance, as a fraction.
  double part(std::size_t worker, std::size_t pool) const;

 private:
  struct Worker;

  std::size_t Pick(const boost::asio::ip::tcp::socket& client) const;
  void ConnectionLeft(Worker& worker);
  void InstanceRates();
  void WantSplit();
  void ArmSplit();
  void SplitRound();
  void PublishParts();

  boost::asio::io_context& main_;
  ProxySettings settings_;
  ::quenlarbix::shaping::Log log_;
  std::shared_ptr<ProxyEvents> events_ = std::make_shared<ProxyEvents>();
  std::vector<std::unique_ptr<Worker>> workers_;
  tarnovelle::driver::DriverConfig config_{};
  tarnovelle::driver::ShapingFlag flag_ = 0;
  bool stopped_ = false;
  std::atomic<bool> room_wanted_{false};
  // Of each pool, this instance's rate: the configured limit, or the cluster's part of it.
  std::array<std::atomic<std::uint32_t>, kPoolCount> instance_rates_{};
  std::vector<std::size_t> limited_pools_;
  // The split, on the main loop.
  WorkerShares shares_;
  boost::asio::steady_timer split_timer_;
  bool splitting_ = false;
  int idle_rounds_ = 0;
  std::chrono::steady_clock::time_point last_split_;
};

}  // namespace quenlarbix::shaping
