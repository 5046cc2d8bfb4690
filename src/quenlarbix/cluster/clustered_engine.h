// A shaping engine that shares its limits with the other instances of its cluster: the engine
// that quenlarbix.conf asks for, with a ClusterMember over its buckets.
#pragma once

#include <memory>
#include <string>

#include "quenlarbix/cluster/cluster_member.h"
#include "quenlarbix/shaping/proxy_settings.h"
#include "quenlarbix/shaping/shaping_core.h"
#include "quenlarbix/shaping/worker_group.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix::cluster {

class ClusteredEngine final : public ForwardingEngine {
 public:
  ClusteredEngine(std::unique_ptr<ShapingEngine> engine, shaping::WorkerGroup& core,
                  ClusterOptions options);

  void SetConfig(const tarnovelle::driver::DriverConfig& config) override;
  std::string ReadCluster() const override { return member_->Report(); }

  ShapingEngine& engine() { return *engine_; }
  ClusterMember& member() { return *member_; }

 private:
  std::unique_ptr<ShapingEngine> engine_;
  // Goes before the engine does: it reaches into the engine's buckets.
  std::unique_ptr<ClusterMember> member_;
};

// The cluster's options from the proxy settings; nullopt, with *problem set, when they cannot
// work (an address that is not host:port, an unreadable password file, TLS that cannot be set
// up). Without cluster_redis nullopt with an empty *problem.
std::optional<ClusterOptions> ClusterOptionsFrom(const shaping::ProxySettings& settings,
                                                 std::string* problem);

// `engine` itself when the settings name no cluster (or name one that cannot work, said in the
// log); otherwise `engine` inside a ClusteredEngine that has joined.
std::unique_ptr<ShapingEngine> JoinCluster(std::unique_ptr<ShapingEngine> engine);

}  // namespace quenlarbix::cluster
