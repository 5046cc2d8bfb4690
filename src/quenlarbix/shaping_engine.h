// What the control device asks of the part of quenlarbix that shapes and counts traffic.
// All calls come from the service's main event-loop thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/shaping/proxy_events.h"
#include "quenlarbix/shaping/proxy_settings.h"

namespace quenlarbix {
namespace shaping {
class ShapingCore;
class WorkerGroup;
}

// What the engine can tell of itself for the service-status request.
struct EngineStatus {
  std::string mode = "memory";
  bool listening = false;
  std::string listen;          // "ADDRESS port N" while listening
  std::string listen_problem;  // why not, when not
  std::string upstream_host;
  std::vector<std::string> notes;  // further "key=value" lines, for what only this engine knows
};

class ShapingEngine {
 public:
  virtual ~ShapingEngine() = default;
  // False when the engine cannot do its work (DriverProbe then fails).
  virtual bool Healthy() const = 0;
  // Replaces the previous configuration; responses under way follow it from their next bytes.
  virtual void SetConfig(const tarnovelle::driver::DriverConfig& config) = 0;
  // 1: shape by the configuration; 0: pass everything unshaped.
  virtual void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) = 0;
  virtual void ReadStats(tarnovelle::driver::TrafficStats& stats) const = 0;
  // Settings reread from quenlarbix.conf: new connections use them, connections under way go on.
  // False with *why set when they cannot be taken; the settings in use then stay.
  virtual bool Reload(const shaping::ProxySettings& /*settings*/, std::string* why) {
    *why = "this engine takes no settings";
    return false;
  }
  virtual EngineStatus Status() const { return {}; }
  // What happened to the proxied exchanges; null for an engine that proxies nothing.
  virtual const shaping::ProxyEvents* events() const { return nullptr; }
  // The cluster this engine shares its limits with, as JSON (docs/cluster.md); empty when none.
  virtual std::string ReadCluster() const { return {}; }
  // The proxy under this engine, for what works beside it (the cluster, the admin listener); null
  // for an engine that proxies nothing.
  virtual shaping::ShapingCore* proxy_core() { return nullptr; }
  // Every worker of that proxy; null for an engine that proxies nothing.
  virtual shaping::WorkerGroup* workers() { return nullptr; }
};

// An engine that adds to another: every request goes on to `inner` unless the subclass takes it.
class ForwardingEngine : public ShapingEngine {
 public:
  explicit ForwardingEngine(ShapingEngine& inner) : inner_(inner) {}

  bool Healthy() const override { return inner_.Healthy(); }
  void SetConfig(const tarnovelle::driver::DriverConfig& config) override {
    inner_.SetConfig(config);
  }
  void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) override {
    inner_.SetShapingFlag(flag);
  }
  void ReadStats(tarnovelle::driver::TrafficStats& stats) const override {
    inner_.ReadStats(stats);
  }
  bool Reload(const shaping::ProxySettings& settings, std::string* why) override {
    return inner_.Reload(settings, why);
  }
  EngineStatus Status() const override { return inner_.Status(); }
  const shaping::ProxyEvents* events() const override { return inner_.events(); }
  std::string ReadCluster() const override { return inner_.ReadCluster(); }
  shaping::ShapingCore* proxy_core() override { return inner_.proxy_core(); }
  shaping::WorkerGroup* workers() override { return inner_.workers(); }

 protected:
  ShapingEngine& inner() const { return inner_; }

 private:
  ShapingEngine& inner_;
};

}  // namespace quenlarbix
