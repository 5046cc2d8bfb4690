// This instance's part in a cluster that shares its limits through Redis (docs/cluster.md). A few
// times a second it publishes what it did with each limited pool, reads every live instance's
// claim, and sets each local bucket to its part of the pool's limit. When Redis does not answer
// it falls back to an equal part among the instances it last saw alive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quenlarbix/cluster/redis_link.h"
#include "quenlarbix/cluster/share_plan.h"
#include "quenlarbix/cluster/visitor_shares.h"
#include "quenlarbix/shaping/shaping_core.h"
#include "quenlarbix/shaping/worker_group.h"

namespace quenlarbix::cluster {

struct ClusterOptions {
  RedisAddress redis;
  std::string password;
  RedisTls tls;  // off: plain TCP
  std::string cluster_name = "quenlarbix";
  std::string instance_name;
  std::chrono::milliseconds period{200};   // between two publishes
  std::chrono::milliseconds expiry{1000};  // a claim older than this is a dead instance's
  std::chrono::milliseconds timeout{500};  // for a connect or a command
  std::chrono::milliseconds sample{20};    // between two looks at the queues
};

class ClusterMember {
 public:
  enum class Mode {
    kAlone,     // Redis not reached yet: whole limits, as without a cluster
    kShared,    // parts by demand
    kFallback,  // Redis gone: equal parts among the instances last seen
    kSettling,  // Redis back: equal parts until every live instance has published again
  };
  static constexpr std::size_t kPoolCount = shaping::ShapingPolicy::kPoolCount;
  static_assert(kPoolCount == kMaxPools);

  // `core`: every worker of this instance's proxy, which split this instance's part in turn.
  ClusterMember(shaping::WorkerGroup& core, ClusterOptions options);
  ~ClusterMember();
  ClusterMember(const ClusterMember&) = delete;
  ClusterMember& operator=(const ClusterMember&) = delete;

  void Start();
  // After a new configuration block: its hash goes into the next claim.
  void ConfigChanged();

  Mode mode() const { return mode_; }
  double part(std::size_t pool) const { return parts_[pool]; }
  std::size_t alive() const { return peers_.size(); }
  bool config_differs() const { return config_differs_; }
  std::uint64_t commands_sent() const { return commands_sent_; }
  // The cluster as tarnovelle-ctl shows it: instances alive and the `busiest` pools, as JSON.
  std::string Report(std::size_t busiest = 5) const;

 private:
  struct Peer {
    std::string name;
    std::int64_t age_ms = 0;
    Claim claim;
  };

  void ArmSample();
  void ArmPublish();
  void Publish();
  void Measure();
  void OnReply(const redisReply* reply);
  void Split();
  void SplitVisitorLimit(std::span<const std::vector<VisitorHash>> lists);
  // Gives every worker's client table the split (null: the whole limit for every address).
  void AttachVisitors(const std::shared_ptr<const VisitorSplit>& split);
  void CheckConfigs();
  void EnterFallback(const std::string& why);
  void EqualParts(bool lower_only);
  void Apply();
  std::uint32_t Limit(std::size_t pool) const;
  std::size_t SelfIndex() const;

  shaping::WorkerGroup& core_;
  ClusterOptions options_;
  std::string key_;
  std::string visitors_key_;
  RedisLink link_;
  boost::asio::steady_timer sample_timer_;
  boost::asio::steady_timer publish_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Mode mode_ = Mode::kAlone;
  bool alone_logged_ = false;
  std::array<double, kPoolCount> parts_;
  std::array<std::uint64_t, kPoolCount> queued_sum_{};
  std::array<std::uint64_t, kPoolCount> last_sent_{};
  std::uint32_t samples_ = 0;
  std::chrono::steady_clock::time_point measured_at_;
  std::chrono::steady_clock::time_point last_good_;
  std::chrono::steady_clock::time_point since_;  // of the fallback or the settling
  std::vector<Demand> own_;
  std::vector<Peer> peers_;  // from the latest answer, this instance among them
  std::size_t last_alive_ = 1;
  std::uint64_t config_hash_ = 0;
  bool config_differs_ = false;
  std::string config_note_;
  std::uint64_t commands_sent_ = 0;
  std::vector<CoreVisitors> core_visitors_;  // one per worker
  std::vector<VisitorHash> own_visitors_;    // active over the last period, sorted
  // Redis gone: the addresses keep the split last seen, as the pools keep their last instances.
  std::shared_ptr<const VisitorSplit> visitor_split_;
  std::chrono::steady_clock::time_point started_at_;
};

const char* ModeName(ClusterMember::Mode mode);

}  // namespace quenlarbix::cluster
