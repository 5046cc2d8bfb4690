/*
 * Runs the timers and shared state behind a worker's connections. A new configuration or flag goes
 * to the policy first, then the limiter's waiters have their paths redone and a tick is run;
 * further ticks are armed only while something waits. A separate timer does the housekeeping each
 * second. Timer callbacks hold the core by shared_ptr, while a host lookup holds it weakly because
 * it passes through another loop. Once stopped_ is set, no callback does further work.
 */
#include "quenlarbix/shaping/shaping_core.h"

#include <arpa/inet.h>

#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "quenlarbix/shaping/connection.h"

namespace quenlarbix::shaping {

namespace asio = boost::asio;
namespace tdrv = tarnovelle::driver;

namespace {

constexpr auto kHousekeeping = std::chrono::seconds(1);

}  // namespace

// Later members read settings_ and clock_ rather than the parameters, which have been moved from
// by then. Both must therefore stay declared ahead of policy_, limiter_, meter_, clients_ and
// upstream_pool_.
ShapingCore::ShapingCore(EventLoop& loop, asio::io_context& main, ProxySettings settings,
                         ::quenlarbix::shaping::Log log, Clock clock)
    : loop_(loop),
      main_(main),
      settings_(std::make_shared<const ProxySettings>(std::move(settings))),
      log_(std::move(log)),
      clock_(std::move(clock)),
      policy_(clock_),
      limiter_(clock_),
      meter_(clock_),
      clients_(clock_, settings_->max_client_limiters,
               std::chrono::duration_cast<Nanos>(settings_->client_limiter_expiry)),
      upstream_pool_(settings_->upstream_idle_connections, settings_->upstream_idle_timeout),
      tick_timer_(loop),
      housekeeping_timer_(loop) {}

// Kept out of the constructor because ArmHousekeeping calls shared_from_this, which needs a
// shared_ptr to own the core already.
void ShapingCore::Start() { ArmHousekeeping(); }

void ShapingCore::ReplaceSettings(ProxySettings settings) {
  // A new object replaces the old one, so whoever holds the former version still reads unchanged
  // values. A plain reference from settings() may dangle after this.
  settings_ = std::make_shared<const ProxySettings>(std::move(settings));
  upstream_pool_.Reconfigure(settings_->upstream_idle_connections,
                             settings_->upstream_idle_timeout);
}

void ShapingCore::Stop() {
  // Set before anything is closed, so that a WantTicks call made while connections close cannot
  // arm the timer again.
  stopped_ = true;
  tick_timer_.Cancel();
  housekeeping_timer_.Cancel();
  ticking_ = false;
  upstream_pool_.Clear();
  // Close takes each connection out of the map.
  while (!connections_.empty()) {
    // The copy keeps the connection alive while Close removes it from the map, which may hold the
    // last other reference.
    const auto connection = connections_.begin()->second;
    connection->Close();
    // Does nothing if Close has removed the entry already, and otherwise makes sure that the loop
    // ends.
    connections_.erase(connection.get());
  }
}

// The buckets get their new rates before the waiters' paths are redone, and the tick comes last so
// that it works with both. The static_cast holds only as long as Connections alone wait in this
// limiter.
void ShapingCore::SetConfig(const tdrv::DriverConfig& config) {
  policy_.SetConfig(config, &clients_);
  limiter_.Repath([](Waiter& waiter, Path& path, std::uint64_t& want) {
    static_cast<Connection&>(waiter).Reresolve(path, want);
  });
  limiter_.Tick();
  if (limiter_.has_waiters()) WantTicks();
}

void ShapingCore::SetFlag(tdrv::ShapingFlag flag) {
  policy_.SetFlag(flag);
  limiter_.Repath([](Waiter& waiter, Path& path, std::uint64_t& want) {
    static_cast<Connection&>(waiter).Reresolve(path, want);
  });
  limiter_.Tick();
  if (limiter_.has_waiters()) WantTicks();
}

std::uint16_t ShapingCore::UpstreamPort() const {
  // The configuration keeps the port in network byte order.
  const std::uint16_t port = ntohs(policy_.config().server_port);
  if (port == 0) return 0;
  // A Web server port equal to our own on a local address would have us connect to ourselves
  // over and over.
  if (port == listen_endpoint_.port()) {
    boost::system::error_code ec;
    const auto upstream = asio::ip::make_address(settings().upstream_host, ec);
    if (!ec &&
        (upstream.is_loopback() || upstream.is_unspecified() ||
         upstream == listen_endpoint_.address() || listen_endpoint_.address().is_unspecified())) {
      return 0;
    }
    if (ec && settings().upstream_host == "localhost") return 0;
  }
  return port;
}

void ShapingCore::WantTicks() {
  // ticking_ keeps a single chain of ticks going, however many flows ask for one.
  if (ticking_ || stopped_) return;
  ticking_ = true;
  next_tick_ = LoopClock::now() + kTick;
  ArmTick();
}

void ShapingCore::ArmTick() {
  tick_timer_.Set(next_tick_, [self = shared_from_this()] {
    if (self->stopped_) {
      self->ticking_ = false;
      return;
    }
    self->limiter_.Tick();
    // The chain ends when nobody waits; clearing ticking_ lets the next WantTicks start a new one.
    if (!self->limiter_.has_waiters()) {
      self->ticking_ = false;
      return;
    }
    // Keep the beat without catching up on missed ticks: the buckets count time, not ticks.
    const auto now = LoopClock::now();
    // Counted from the planned time, so small delays do not add up: a tick due at 100 ms that runs
    // at 103 is followed by one at 110. If it runs at 135, then 110 has passed and the next is at
    // 145.
    self->next_tick_ += kTick;
    if (self->next_tick_ <= now) self->next_tick_ = now + kTick;
    self->ArmTick();
  });
}

void ShapingCore::ArmHousekeeping() {
  housekeeping_timer_.SetAfter(kHousekeeping, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->clients_.Expire();
    self->clients_.FollowHolders();
    // Neither call may unregister its connection, since erasing the current entry would invalidate
    // the loop's iterator.
    for (const auto& [connection, held] : self->connections_) {
      connection->FollowSettings();
      connection->ParkIfIdle();
    }
    self->upstream_pool_.Expire();
    self->ArmHousekeeping();
  });
}

// A failed lookup also reaches done, with the error code. If the loop or the core has gone, or the
// core has stopped, done is dropped without a call, so nothing may depend on it running.
void ShapingCore::Resolve(const std::string& host, std::uint16_t port, Resolved done) {
  // The resolver lives on the engine's loop and is touched only there; the answer crosses back
  // holding only a weak reference, so that the core is never released on the wrong thread.
  asio::post(main_, [&main = main_, loop = &loop_, alive = loop_.alive(), weak = weak_from_this(),
                     host, port, done = std::move(done)]() mutable {
    // The handler captures the resolver too, which keeps it alive until the lookup ends.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(main);
    resolver->async_resolve(
        host, std::to_string(port),
        [resolver, loop, alive, weak, done = std::move(done)](
            const boost::system::error_code& ec,
            const asio::ip::tcp::resolver::results_type& results) mutable {
          // loop is a plain pointer, so this test must come before its use.
          if (alive.expired()) return;
          std::vector<asio::ip::tcp::endpoint> endpoints;
          for (const auto& entry : results) endpoints.push_back(entry.endpoint());
          loop->Post([weak, ec, endpoints = std::move(endpoints), done = std::move(done)] {
            const auto self = weak.lock();
            if (self && !self->stopped_) done(ec, endpoints);
          });
        });
  });
}

void ShapingCore::Register(const std::shared_ptr<Connection>& connection) {
  // The map shares ownership, so a registered connection lives until it is unregistered or Stop
  // erases it.
  connections_.emplace(connection.get(), connection);
}

void ShapingCore::Unregister(Connection* connection) {
  // The count from erase makes a second call for the same connection harmless:
  // on_connection_closed runs only when an entry was really removed.
  if (connections_.erase(connection) > 0 && on_connection_closed) on_connection_closed();
}

}  // namespace quenlarbix::shaping
