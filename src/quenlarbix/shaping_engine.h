// What the control device asks of the part of quenlarbix that shapes and counts traffic.
// All calls come from the service's one event-loop thread.
#pragma once

#include <cstdint>
#include <string>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"

namespace quenlarbix {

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
  // The cluster this engine shares its limits with, as JSON (docs/cluster.md); empty when none.
  virtual std::string ReadCluster() const { return {}; }
};

}  // namespace quenlarbix
