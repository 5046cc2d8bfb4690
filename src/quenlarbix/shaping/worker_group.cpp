/*
 * Runs the shaping cores on their own threads and keeps their joint rate within each pool's limit.
 * The main loop holds the configuration, hands over visitors and, once the threads run, reaches a
 * core only through tasks posted to its loop; atomics carry the numbers between them. While a
 * split is active, a timer round turns the counters published so far into new parts, then posts an
 * exchange in which each worker applies its parts and publishes fresh counters for a later round.
 * Stop ends this by joining the threads, so the raw pointers held by posted tasks stay valid until
 * then.
 */
#include "quenlarbix/shaping/worker_group.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "quenlarbix/shaping/connection.h"
#include "quenlarbix/shaping/limit_split.h"

namespace quenlarbix::shaping {

namespace asio = boost::asio;
namespace tdrv = tarnovelle::driver;
using asio::ip::tcp;

namespace {

// Of each split, how far the smoothed demand moves towards the newest reading: about the last
// four splits count, enough to even out the limiter's rounds that fall on either side of a split.
constexpr double kSmoothing = 0.25;
// A worker counts as held back by a pool when flows wait on it and it sends at least this much
// of its part; one that sends less is held back by something else (its clients, another limit).
constexpr double kSaturatedUse = 0.5;
constexpr double kSaturatedQueue = 0.5;
// Splits with no connection anywhere before the split stops and the parts go back to equal.
constexpr int kIdleRounds = 3;

// The same key gives the same hash on each call, which is what lets Pick keep an address on one
// worker. The multiplication wraps by design, and the last step folds the upper half into the
// lower before Pick takes the remainder.
std::size_t KeyHash(const ClientKey& key) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint8_t byte : key) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(hash ^ (hash >> 32));
}

}  // namespace

// The count is at least 1, so Reset never divides by zero. workers_ is declared before the two
// vectors and so is ready to size them.
WorkerShares::WorkerShares(std::size_t workers)
    : workers_(std::max<std::size_t>(1, workers)), parts_(workers_), seen_(workers_) {
  Reset();
}

void WorkerShares::Reset() {
  for (auto& parts : parts_) parts.fill(1.0 / static_cast<double>(workers_));
  for (auto& seen : seen_) seen.fill(Seen{});
}

// Turns the growth of each worker's byte counter into a smoothed rate. With a high enough limit,
// 1,000 more bytes in 0.01 s read as 100,000 bytes per second: a rate of 0 moves to 25,000, and to
// 43,750 if the next reading is the same.
void WorkerShares::Split(std::size_t pool, std::span<const Reading> readings, double seconds,
                         std::uint32_t limit) {
  std::vector<Demand> demands(workers_);
  for (std::size_t w = 0; w < workers_ && w < readings.size(); ++w) {
    Seen& seen = seen_[w][pool];
    const Reading& reading = readings[w];
    // The first reading after a Reset only sets the base to count from; a counter that went
    // backwards yields no rate either.
    if (seen.known && seconds > 0 && reading.passed >= seen.passed) {
      // No worker sends more than the whole limit; more is bytes of a time the pool was not
      // split (it had no limit for a while), not of this period.
      const double rate = std::min(static_cast<double>(reading.passed - seen.passed) / seconds,
                                   static_cast<double>(limit));
      seen.rate += kSmoothing * (rate - seen.rate);
    }
    // One flow that stays queued counts as 0.25, 0.44, then 0.58, so it takes three readings to
    // pass kSaturatedQueue.
    seen.queued += kSmoothing * (reading.queued - seen.queued);
    seen.passed = reading.passed;
    seen.known = true;
    Demand& d = demands[w];
    d.pool = static_cast<std::uint32_t>(pool);
    // Both caps keep the values within 32 bits. Queued flows go over in hundredths, so a smoothed
    // 0.25 becomes 25 instead of rounding to nothing.
    d.rate = static_cast<std::uint32_t>(std::min(seen.rate, 4e9));
    d.flows = static_cast<std::uint32_t>(std::lround(std::min(seen.queued, 1e6) * 100));
    // With a part of 0.25 of 1,000,000 bytes per second, a worker must send at least 125,000 and
    // have flows waiting to count as held back.
    d.saturated = seen.queued >= kSaturatedQueue &&
                  seen.rate >= kSaturatedUse * parts_[w][pool] * static_cast<double>(limit);
  }
  const std::vector<double> parts = SplitLimit(demands, limit, kFloorPart, Rest::kToTheBusy);
  // If the split returns nothing the parts become 0, which the share_rate hook still raises to 1
  // byte per second.
  for (std::size_t w = 0; w < workers_; ++w) parts_[w][pool] = parts.empty() ? 0 : parts[w];
}

// What the main loop and one worker's thread have in common. The atomics are mostly read and
// written relaxed, because each is a number of its own and guards no other data.
struct WorkerGroup::Worker {
  // Declared first, so that it goes last, after the core whose timers and sockets use it.
  std::unique_ptr<EventLoop> loop = std::make_unique<EventLoop>();
  std::shared_ptr<ShapingCore> core;
  std::thread thread;
  std::atomic<std::size_t> connections{0};
  // Written by the main loop, read by the worker when it sets its rates.
  std::array<std::atomic<double>, kPoolCount> parts{};
  // Written by the worker, read by the main loop.
  std::array<std::atomic<std::uint64_t>, kPoolCount> passed{};
  std::array<std::atomic<std::uint32_t>, kPoolCount> queued{};
  // True from the posting of an exchange until that exchange starts to run.
  std::atomic<bool> exchanging{false};
};

WorkerGroup::WorkerGroup(asio::io_context& main, ProxySettings settings,
                         ::quenlarbix::shaping::Log log, Clock clock, std::size_t workers)
    : main_(main),
      settings_(std::move(settings)),
      log_(std::move(log)),
      shares_(std::max<std::size_t>(1, workers)),
      split_timer_(main) {
  workers = std::max<std::size_t>(1, workers);
  const auto visitors = std::make_shared<VisitorRegistry>();
  for (std::size_t i = 0; i < workers; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->core = std::make_shared<ShapingCore>(*worker->loop, main_, settings_, log_, clock);
    worker->core->ShareEvents(events_);
    if (workers > 1) worker->core->clients().ShareWith(visitors);
    for (auto& part : worker->parts) part.store(1.0 / static_cast<double>(workers));
    Worker* raw = worker.get();
    // Called by the worker's policy when it sets a pool's rate, so it reads only atomics of the
    // group.
    worker->core->policy().share_rate = [this, raw](std::size_t pool, std::uint32_t limit) {
      std::uint32_t whole = instance_rates_[pool].load(std::memory_order_relaxed);
      // 0 means that no rate has been stored for the pool. A rate above the limit can appear when
      // the main loop has stored a new one while this worker still holds the old configuration.
      if (whole == 0 || whole > limit) whole = limit;
      // Rounded down, so that the parts never add up to more than the limit.
      const double rate = std::floor(whole * raw->parts[pool].load(std::memory_order_relaxed));
      // At least 1, because a bucket takes a rate of 0 as no limit at all. The clamp needs a limit
      // of 1 or more. With 1,000 split three ways, each worker gets 333.
      return static_cast<std::uint32_t>(std::clamp(rate, 1.0, static_cast<double>(limit)));
    };
    worker->core->on_connection_closed = [this, raw] { ConnectionLeft(*raw); };
    workers_.push_back(std::move(worker));
  }
}

WorkerGroup::~WorkerGroup() { Stop(); }

ShapingCore& WorkerGroup::core(std::size_t worker) const { return *workers_[worker]->core; }

void WorkerGroup::Start() {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    Worker& worker = *workers_[i];
    // The core starts on the calling thread, before its own thread exists, so the two cannot
    // overlap.
    worker.core->Start();
    worker.thread = std::thread([loop = worker.loop.get(), i] {
      // Named, so that top and /proc/PID/task tell the workers apart.
      const std::string name = "quenlarbix-w" + std::to_string(i);
      // Linux allows 15 characters: the prefix takes 12, which leaves three digits for the number.
      pthread_setname_np(pthread_self(), name.c_str());
      loop->Run();
    });
  }
}

// A second call, such as the destructor's, returns at once. It must not run on a worker's thread,
// which would then join itself.
void WorkerGroup::Stop() {
  if (stopped_) return;
  // Set first, so that Hand, OnEach and PublishParts post nothing behind the stop task.
  stopped_ = true;
  split_timer_.cancel();
  for (const auto& worker : workers_) {
    worker->loop->Post([core = worker->core, loop = worker->loop.get()] {
      // The hooks point into the group, so they go before the core closes its connections. This
      // happens on the worker's own thread, where they are used.
      core->on_connection_closed = nullptr;
      core->policy().share_rate = nullptr;
      core->Stop();
      loop->Stop();
    });
  }
  for (const auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

// Waiting before the next post means that two calls of `f` never overlap, so `f` may add into one
// result without a lock. It also keeps the references captured below valid.
void WorkerGroup::OnEach(const std::function<void(ShapingCore&)>& f) const {
  if (stopped_) return;
  for (const auto& worker : workers_) {
    std::promise<void> done;
    worker->loop->Post([&] {
      f(*worker->core);
      done.set_value();
    });
    done.get_future().wait();
  }
}

// An address that cannot be read falls through to the count. Ties go to the lowest index: counts
// of 3, 1 and 1 pick worker 1.
std::size_t WorkerGroup::Pick(const tcp::socket& client) const {
  if (workers_.size() == 1) return 0;
  if (flag_ != 0 && config_.per_ip_limit > 0) {
    boost::system::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    if (!ec) return KeyHash(ClientKeyOf(peer.address())) % workers_.size();
  }
  std::size_t best = 0;
  std::size_t fewest = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const std::size_t count = workers_[i]->connections.load(std::memory_order_relaxed);
    if (count < fewest) {
      fewest = count;
      best = i;
    }
  }
  return best;
}

void WorkerGroup::Hand(tcp::socket client) {
  if (stopped_) return;
  Worker& worker = *workers_[Pick(client)];
  boost::system::error_code ec;
  // The descriptor crosses to the worker owned, so that one never taken there is still closed.
  const auto fd = std::shared_ptr<int>(new int(client.release(ec)), [](int* owned) {
    if (*owned >= 0) ::close(*owned);
    delete owned;
  });
  if (ec) return;
  // Counted before the task runs, so that the next Pick already sees this visitor.
  worker.connections.fetch_add(1, std::memory_order_relaxed);
  worker.loop->Post([&worker, fd] {
    boost::system::error_code e;
    // Leaves -1 behind, so the deleter does not close a descriptor that has passed to the socket.
    LoopSocket socket(*worker.loop, std::exchange(*fd, -1), e);
    // No Connection exists yet to report its end, so the count is taken back here.
    if (e || worker.core->stopped()) {
      worker.connections.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    auto connection = std::make_shared<Connection>(worker.core, std::move(socket));
    worker.core->Register(connection);
    connection->Start();
  });
  WantSplit();
}

// Includes visitors handed over but not yet taken up by their worker.
std::size_t WorkerGroup::connection_count() const {
  std::size_t total = 0;
  for (const auto& worker : workers_) total += worker->connections.load(std::memory_order_relaxed);
  return total;
}

// Runs for a core's closed connection. The plain load spares the usual case a write to a flag the
// workers share; the exchange lets just one worker answer each request for room. The post holds a
// weak pointer, so a group gone by then is left alone.
void WorkerGroup::ConnectionLeft(Worker& worker) {
  worker.connections.fetch_sub(1, std::memory_order_relaxed);
  if (!room_wanted_.load() || !room_wanted_.exchange(false)) return;
  asio::post(main_, [weak = weak_from_this()] {
    const auto group = weak.lock();
    if (group && !group->stopped_ && group->on_connection_closed) group->on_connection_closed();
  });
}

// Follows the pool numbering of ShapingPolicy: kMaxSiteLimits + 2 is content-type row 2. Slots
// past the configured count give 0, no limit, and the minimum keeps an oversized count inside the
// arrays.
std::uint32_t WorkerGroup::Limit(std::size_t pool) const {
  const tdrv::DriverConfig& c = config_;
  if (pool < tdrv::kMaxSiteLimits) {
    return pool < std::min<std::size_t>(c.site_count, tdrv::kMaxSiteLimits) ? c.site_limits[pool]
                                                                            : 0;
  }
  if (pool < ShapingPolicy::kUnknownHostPool) {
    const std::size_t row = pool - tdrv::kMaxSiteLimits;
    return row < std::min<std::size_t>(c.content_type_count, tdrv::kMaxContentTypes)
               ? c.content_types[row].limit
               : 0;
  }
  return pool == ShapingPolicy::kUnknownHostPool ? c.unknown_host_limit : c.large_file_limit;
}

// Also rebuilds the list of limited pools, so that a split round skips the others. Without a
// cluster hook the instance has the whole limit.
void WorkerGroup::InstanceRates() {
  limited_pools_.clear();
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    const std::uint32_t limit = Limit(pool);
    const std::uint32_t rate = limit == 0 ? 0 : share_rate ? share_rate(pool, limit) : limit;
    instance_rates_[pool].store(rate, std::memory_order_relaxed);
    if (limit != 0) limited_pools_.push_back(pool);
  }
}

void WorkerGroup::SetConfig(const tdrv::DriverConfig& config) {
  config_ = config;
  // Stored before the cores hear of the new limits, since their share_rate hooks read these rates.
  InstanceRates();
  OnEach([&config](ShapingCore& core) { core.SetConfig(config); });
  WantSplit();
}

// The copy kept here steers Pick and the split; once it is 0, the next round ends the split.
void WorkerGroup::SetFlag(tdrv::ShapingFlag flag) {
  flag_ = flag;
  OnEach([flag](ShapingCore& core) { core.SetFlag(flag); });
  WantSplit();
}

void WorkerGroup::ReplaceSettings(const ProxySettings& settings) {
  settings_ = settings;
  OnEach([&settings](ShapingCore& core) { core.ReplaceSettings(settings); });
}

void WorkerGroup::SetListenEndpoint(const tcp::endpoint& endpoint) {
  OnEach([&endpoint](ShapingCore& core) { core.set_listen_endpoint(endpoint); });
}

void WorkerGroup::SetRouteUpstream(const Route& route) {
  OnEach([&route](ShapingCore& core) { core.route_upstream = route; });
}

// The workers are read one after another, so the sums join rates of slightly different moments.
void WorkerGroup::ReadStats(tdrv::TrafficStats& stats) const {
  stats = {};
  OnEach([&stats](ShapingCore& core) {
    tdrv::TrafficStats one{};
    core.meter().Read(one);
    stats.total_out_rate += one.total_out_rate;
    stats.total_in_rate += one.total_in_rate;
    for (std::size_t i = 0; i < tdrv::kMaxSites; ++i)
      stats.site_out_rates[i] += one.site_out_rates[i];
  });
}

// Publishes at once, so the new rates reach the workers even when no split is running.
void WorkerGroup::ApplyShares() {
  InstanceRates();
  PublishParts();
}

std::uint32_t WorkerGroup::pool_rate(std::size_t pool) const {
  return instance_rates_[pool].load(std::memory_order_relaxed);
}

// An exchange skips pools without a limit, so such a pool keeps the total last published.
std::uint64_t WorkerGroup::pool_passed(std::size_t pool) const {
  std::uint64_t total = 0;
  for (const auto& worker : workers_) total += worker->passed[pool].load(std::memory_order_relaxed);
  return total;
}

std::uint32_t WorkerGroup::pool_queued(std::size_t pool) const {
  std::uint32_t total = 0;
  for (const auto& worker : workers_) total += worker->queued[pool].load(std::memory_order_relaxed);
  return total;
}

double WorkerGroup::part(std::size_t worker, std::size_t pool) const {
  return workers_[worker]->parts[pool].load(std::memory_order_relaxed);
}

// Starts the timer chain unless one is running. The clock restarts here, so that the first period
// does not include the time the split stood still.
void WorkerGroup::WantSplit() {
  if (stopped_ || splitting_ || flag_ == 0 || limited_pools_.empty()) return;
  splitting_ = true;
  idle_rounds_ = 0;
  last_split_ = std::chrono::steady_clock::now();
  ArmSplit();
}

void WorkerGroup::ArmSplit() {
  split_timer_.expires_after(kSplitPeriod);
  // The weak pointer keeps a pending timer from holding the group alive.
  split_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto group = weak.lock();
    if (!group) return;
    if (ec || group->stopped_) {
      group->splitting_ = false;
      return;
    }
    group->SplitRound();
  });
}

void WorkerGroup::SplitRound() {
  const auto now = std::chrono::steady_clock::now();
  // Measured, not taken as kSplitPeriod, because the timer may fire late and the rates would come
  // out too high.
  const double seconds = std::chrono::duration<double>(now - last_split_).count();
  last_split_ = now;
  std::vector<WorkerShares::Reading> readings(workers_.size());
  for (const std::size_t pool : limited_pools_) {
    for (std::size_t w = 0; w < workers_.size(); ++w) {
      readings[w].passed = workers_[w]->passed[pool].load(std::memory_order_relaxed);
      readings[w].queued = workers_[w]->queued[pool].load(std::memory_order_relaxed);
    }
    shares_.Split(pool, readings, seconds, instance_rates_[pool].load(std::memory_order_relaxed));
  }
  // A single open connection sets the count back to 0; the third round in a row without one ends
  // the split.
  idle_rounds_ = connection_count() > 0 ? 0 : idle_rounds_ + 1;
  const bool keep = flag_ != 0 && !limited_pools_.empty() && idle_rounds_ < kIdleRounds;
  // Idle workers start again from equal parts: whoever gets the next visitor gets its share at
  // once, not after the demand it no longer has has faded.
  if (!keep) shares_.Reset();
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
      workers_[w]->parts[pool].store(shares_.part(w, pool), std::memory_order_relaxed);
    }
  }
  // Needed on the last round too, so that the workers take up the equal parts.
  PublishParts();
  if (keep) {
    ArmSplit();
  } else {
    // From here a new visitor, configuration or flag starts the split again through WantSplit.
    splitting_ = false;
  }
}

void WorkerGroup::PublishParts() {
  if (stopped_) return;
  for (const auto& worker : workers_) {
    // One exchange waiting is enough: it reads the newest parts when it runs.
    if (worker->exchanging.exchange(true)) continue;
    worker->loop->Post([raw = worker.get()] {
      // Lowered before the parts are read: parts stored after this point post another exchange,
      // whereas lowering it at the end could leave them unapplied.
      raw->exchanging.store(false);
      ShapingCore& core = *raw->core;
      if (core.stopped()) return;
      // Rates first, then the counters: the readings published here feed the next split.
      core.policy().ApplyShares();
      for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
        const TokenBucket& bucket = core.policy().pool_bucket(pool);
        if (!bucket.limited()) continue;
        raw->passed[pool].store(bucket.passed(), std::memory_order_relaxed);
        raw->queued[pool].store(core.limiter().queued_on(bucket), std::memory_order_relaxed);
      }
    });
  }
}

}  // namespace quenlarbix::shaping
