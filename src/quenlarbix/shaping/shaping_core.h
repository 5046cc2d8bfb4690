// What all proxied connections of one worker share: the settings, the policy with its buckets,
// the limiter and its ticks, the meter, the client-address table and the list of connections.
// Everything in it runs on the worker's one event loop; only host names are looked up on the
// engine's loop, whose answers come back to the worker's.
// Connections hold it by shared_ptr, so it outlives the engine until the last of them is gone.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/shaping/client_table.h"
#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/event_loop.h"
#include "quenlarbix/shaping/limiter.h"
#include "quenlarbix/shaping/loop_socket.h"
#include "quenlarbix/shaping/meter.h"
#include "quenlarbix/shaping/proxy_events.h"
#include "quenlarbix/shaping/proxy_settings.h"
#include "quenlarbix/shaping/shaping_policy.h"
#include "quenlarbix/shaping/upstream_pool.h"

namespace quenlarbix::shaping {

class Connection;
using Log = std::function<void(std::string_view line)>;

class ShapingCore : public std::enable_shared_from_this<ShapingCore> {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(10);

  ShapingCore(EventLoop& loop, boost::asio::io_context& main, ProxySettings settings, Log log,
              Clock clock);
  ShapingCore(const ShapingCore&) = delete;
  ShapingCore& operator=(const ShapingCore&) = delete;

  // Starts the periodic housekeeping; call once after construction.
  void Start();
  // Cancels the timers and closes every connection.
  void Stop();

  EventLoop& loop() { return loop_; }
  // Looks `host` up on the engine's loop; `done` runs on this worker's, unless the core stopped.
  using Resolved = std::function<void(const boost::system::error_code&,
                                      std::vector<boost::asio::ip::tcp::endpoint>)>;
  void Resolve(const std::string& host, std::uint16_t port, Resolved done);
  // The settings in use now. A reload replaces them for what starts from then on; a connection
  // holds the version its timeouts came from until it follows the new one, and no longer.
  const ProxySettings& settings() const { return *settings_; }
  const std::shared_ptr<const ProxySettings>& settings_version() const { return settings_; }
  void ReplaceSettings(ProxySettings settings);
  ShapingPolicy& policy() { return policy_; }
  Limiter& limiter() { return limiter_; }
  Meter& meter() { return meter_; }
  const Meter& meter() const { return meter_; }
  ClientTable& clients() { return clients_; }
  const ClientTable& clients() const { return clients_; }
  UpstreamPool& upstream_pool() { return upstream_pool_; }
  ProxyEvents& events() { return *events_; }
  const ProxyEvents& events() const { return *events_; }
  // The workers of one engine count into one set of events (their counters are atomic); call
  // before the first connection.
  void ShareEvents(std::shared_ptr<ProxyEvents> events) { events_ = std::move(events); }
  bool stopped() const { return stopped_; }
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }

  void SetConfig(const tarnovelle::driver::DriverConfig& config);
  void SetFlag(tarnovelle::driver::ShapingFlag flag);
  // A flow had to queue: make sure the limiter ticks.
  void WantTicks();

  // The Web server's port from the latest configuration, in host order; 0 when none is known or
  // it would lead back to this proxy.
  std::uint16_t UpstreamPort() const;
  void set_listen_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    listen_endpoint_ = endpoint;
  }

  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);
  std::size_t connection_count() const { return connections_.size(); }
  const ShapingPolicy& policy() const { return policy_; }
  const Limiter& limiter() const { return limiter_; }
  template <class F>
  void ForEachConnection(F&& f) const {
    for (const auto& entry : connections_) f(*entry.second);
  }
  // Called after a connection left, so that a paused acceptor can go on.
  std::function<void()> on_connection_closed;

  // Set when each connection finds its own Web server (transparent mode): where to connect, the
  // socket mark that keeps that connection out of the redirect, and bytes to send before the
  // client's. nullopt refuses the connection.
  struct UpstreamRoute {
    boost::asio::ip::tcp::endpoint endpoint;
    std::uint32_t mark = 0;
    std::string preamble;
  };
  std::function<std::optional<UpstreamRoute>(const LoopSocket& client)> route_upstream;

 private:
  void ArmTick();
  void ArmHousekeeping();

  EventLoop& loop_;
  boost::asio::io_context& main_;
  std::shared_ptr<const ProxySettings> settings_;
  ::quenlarbix::shaping::Log log_;
  Clock clock_;
  ShapingPolicy policy_;
  Limiter limiter_;
  Meter meter_;
  ClientTable clients_;
  std::shared_ptr<ProxyEvents> events_ = std::make_shared<ProxyEvents>();
  UpstreamPool upstream_pool_;
  LoopTimer tick_timer_;
  LoopTimer housekeeping_timer_;
  bool ticking_ = false;
  bool stopped_ = false;
  LoopClock::time_point next_tick_;
  boost::asio::ip::tcp::endpoint listen_endpoint_;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

}  // namespace quenlarbix::shaping
