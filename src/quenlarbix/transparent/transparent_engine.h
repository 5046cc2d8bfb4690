// The proxy engine in transparent mode: visitors keep the Web server's port, the service's own
// nftables table sends their connections to the proxy, and the proxy reaches the server where
// each connection was headed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "quenlarbix/shaping/proxy_engine.h"
#include "quenlarbix/shaping_engine.h"
#include "quenlarbix/transparent/nft_table.h"

namespace quenlarbix::transparent {

struct RouteState;

class TransparentEngine final : public ShapingEngine {
 public:
  // Installs the table at once; without root or nftables it logs why and stays unhealthy.
  TransparentEngine(boost::asio::io_context& io, shaping::ProxySettings settings,
                    shaping::Log log = {});
  ~TransparentEngine() override;

  bool Healthy() const override;
  // A new Web server port moves the redirect.
  void SetConfig(const tarnovelle::driver::DriverConfig& config) override;
  void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) override;
  void ReadStats(tarnovelle::driver::TrafficStats& stats) const override;
  // A new listen port moves the redirect.
  bool Reload(const shaping::ProxySettings& settings, std::string* why) override;
  EngineStatus Status() const override;
  const shaping::ProxyEvents* events() const override { return proxy_->events(); }
  shaping::ShapingCore* proxy_core() override { return &proxy_->core(); }
  shaping::WorkerGroup* workers() override { return &proxy_->group(); }

  shaping::ProxyEngine& proxy() { return *proxy_; }
  bool table_installed() const { return table_.installed(); }
  // The redirect in the kernel now; server_port 0 when none.
  const Redirect& redirect() const { return applied_; }

 private:
  void Apply();

  shaping::Log log_;
  std::uint32_t mark_;
  std::unique_ptr<shaping::ProxyEngine> proxy_;
  std::shared_ptr<RouteState> route_;
  NftTable table_;
  bool refused_ = false;
  std::string refusal_;
  Redirect applied_;
  std::uint16_t server_port_ = 0;
  boost::asio::steady_timer retry_;
};

// The engine that the settings ask for: the proxy, or the transparent one.
std::unique_ptr<ShapingEngine> MakeConfiguredEngine(boost::asio::io_context& io,
                                                    shaping::ProxySettings settings,
                                                    shaping::Log log);

}  // namespace quenlarbix::transparent
