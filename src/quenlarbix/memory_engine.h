// A shaping engine that shapes nothing: it keeps the last configuration and flag it was given and
// reports no traffic. Stands in while the service has no proxy, and in tests of the control path.
#pragma once

#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

class MemoryEngine : public ShapingEngine {
 public:
  bool Healthy() const override { return healthy_; }
  void SetConfig(const tarnovelle::driver::DriverConfig& config) override {
    config_ = config;
    ++config_count_;
  }
  void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) override {
    flag_ = flag;
    ++flag_count_;
  }
  void ReadStats(tarnovelle::driver::TrafficStats& stats) const override { stats = {}; }

  void set_healthy(bool healthy) { healthy_ = healthy; }
  const tarnovelle::driver::DriverConfig& config() const { return config_; }
  tarnovelle::driver::ShapingFlag flag() const { return flag_; }
  int config_count() const { return config_count_; }
  int flag_count() const { return flag_count_; }

 private:
  bool healthy_ = true;
  tarnovelle::driver::DriverConfig config_{};
  tarnovelle::driver::ShapingFlag flag_ = 0;
  int config_count_ = 0;
  int flag_count_ = 0;
};

}  // namespace quenlarbix
