// The shaping engine that really shapes: a reverse proxy in front of the Web server that holds
// every response to the limits of the latest configuration and counts what goes through. It
// accepts on the service's event loop and proxies on `workers` loops of its own (on the service's
// loop itself with one; the service turns "auto" into a number before it makes the engine).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/proxy_settings.h"
#include "quenlarbix/shaping/shaping_core.h"
#include "quenlarbix/shaping/worker_group.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix::shaping {

class Listener;

class ProxyEngine final : public ShapingEngine {
 public:
  ProxyEngine(boost::asio::io_context& io, ProxySettings settings, Log log = {},
              Clock clock = SteadyClock());
  ~ProxyEngine() override;
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  // False only when the settings make listening impossible; a port that is taken now is tried
  // again every few seconds, and the engine counts as healthy meanwhile.
  bool Healthy() const override;
  void SetConfig(const tarnovelle::driver::DriverConfig& config) override;
  void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) override;
  void ReadStats(tarnovelle::driver::TrafficStats& stats) const override;
  // New connections follow the new settings; a new listen address or port is opened before the
  // old listener closes, and one that cannot be opened refuses the whole reload.
  bool Reload(const ProxySettings& settings, std::string* why) override;
  EngineStatus Status() const override;
  const ProxyEvents* events() const override { return &group_->events(); }
  ShapingCore* proxy_core() override { return &group_->core(0); }
  WorkerGroup* workers() override { return group_.get(); }

  // Where the proxy listens (with the real port when the settings asked for port 0).
  std::optional<boost::asio::ip::tcp::endpoint> listen_endpoint() const;
  std::size_t connection_count() const { return group_->connection_count(); }
  // The first worker's core; with one worker, the only one.
  ShapingCore& core() { return group_->core(0); }
  WorkerGroup& group() { return *group_; }

 private:
  void FollowListener();

  std::shared_ptr<WorkerGroup> group_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace quenlarbix::shaping
