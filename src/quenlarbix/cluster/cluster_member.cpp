/*
 * Divides each pool's limit, and the per-address limit, among the instances of a cluster that meet
 * in Redis. One timer samples queue lengths; the other measures demand, publishes it as a claim
 * and reads the other claims in the same round trip. OnReply turns the answer into parts, which
 * the worker group picks up through the share_rate callback whenever ApplyShares runs. The mode
 * decides how the parts are formed: whole limits while alone, by demand while shared, equal ones
 * in fallback, and only ever lowered while settling. Timers and replies work on the same members
 * without locks, on the group's main loop.
 */
#include "quenlarbix/cluster/cluster_member.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

namespace quenlarbix::cluster {

namespace asio = boost::asio;
namespace tdrv = tarnovelle::driver;
using Clock = std::chrono::steady_clock;
using shaping::ShapingPolicy;

namespace {

// One round trip per period: write this instance's claim stamped with Redis's own clock (so no
// two machines' clocks are ever compared), and read back every claim younger than the expiry.
// Claims long dead are removed, and the whole hash goes when the cluster has been gone a while.
// The list of visitor addresses lives in a hash of its own, written and read with the claim, so
// that it is exactly as fresh as the claim it goes with.
constexpr const char* kExchangeScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local expiry = tonumber(ARGV[3])
redis.call('HSET', KEYS[1], ARGV[1], now .. ' ' .. ARGV[2])
redis.call('PEXPIRE', KEYS[1], expiry * 60)
if ARGV[4] == '' then
  redis.call('HDEL', KEYS[2], ARGV[1])
else
  redis.call('HSET', KEYS[2], ARGV[1], ARGV[4])
  redis.call('PEXPIRE', KEYS[2], expiry * 60)
end
local all = redis.call('HGETALL', KEYS[1])
local out = {}
for i = 1, #all, 2 do
  local value = all[i + 1]
  local space = string.find(value, ' ', 1, true)
  local stamp = space and tonumber(string.sub(value, 1, space - 1)) or 0
  local age = now - stamp
  if age > expiry * 30 then
    redis.call('HDEL', KEYS[1], all[i])
    redis.call('HDEL', KEYS[2], all[i])
  elseif age <= expiry then
    out[#out + 1] = all[i]
    out[#out + 1] = age
    out[#out + 1] = string.sub(value, space + 1)
    out[#out + 1] = all[i] ~= ARGV[1] and redis.call('HGET', KEYS[2], all[i]) or ''
  end
end
return out
)lua";

// A pool counts as saturated when it sent at least this much of its local rate.
constexpr double kSaturatedUse = 0.8;
constexpr double kSaturatedQueue = 0.5;  // flows waiting on it, on average

// Pool numbers form consecutive ranges: sites below kMaxSiteLimits, content types from there up to
// kUnknownHostPool, then the single pools. PoolIndex gives the position inside the range, so pool
// kMaxSiteLimits + 2 is reported as content type 2.
std::string PoolKind(std::size_t pool) {
  if (pool < tdrv::kMaxSiteLimits) return "site";
  if (pool < ShapingPolicy::kUnknownHostPool) return "content_type";
  return pool == ShapingPolicy::kUnknownHostPool ? "unknown_host" : "large_files";
}

std::size_t PoolIndex(std::size_t pool) {
  if (pool < tdrv::kMaxSiteLimits) return pool;
  if (pool < ShapingPolicy::kUnknownHostPool) return pool - tdrv::kMaxSiteLimits;
  return 0;
}

}  // namespace

// These names appear as "state" in Report, so whoever reads that output depends on them.
const char* ModeName(ClusterMember::Mode mode) {
  switch (mode) {
    case ClusterMember::Mode::kAlone:
      return "alone";
    case ClusterMember::Mode::kShared:
      return "shared";
    case ClusterMember::Mode::kFallback:
      return "fallback";
    case ClusterMember::Mode::kSettling:
      return "settling";
  }
  return "?";
}

// The braces around the cluster name are a Redis hash tag: both keys fall into the same slot,
// which a script using the two of them needs on a sharded Redis. The link's callback reacts only
// to a loss; coming back is noticed through the first good answer in OnReply.
ClusterMember::ClusterMember(shaping::WorkerGroup& core, ClusterOptions options)
    : core_(core),
      options_(std::move(options)),
      key_("quenlarbix:{" + options_.cluster_name + "}:claims"),
      visitors_key_("quenlarbix:{" + options_.cluster_name + "}:visitors"),
      link_(core.main_io(),
            RedisLink::Options{options_.redis, options_.password, options_.timeout,
                               std::chrono::milliseconds(250), options_.tls},
            [this](bool up, const std::string& why) {
              if (!up) EnterFallback(why);
            }),
      sample_timer_(core.main_io()),
      publish_timer_(core.main_io()) {
  // Whole limits until the first answer, so an instance that never reaches Redis behaves as if it
  // had no cluster.
  parts_.fill(1.0);
  core_visitors_.resize(core_.size());
  core_.share_rate = [this](std::size_t pool, std::uint32_t limit) {
    // With a limit of 1000 and a part of one third the rate is 333. The floor of 1 matters because
    // a rate of 0 means no limit at all, so a tiny part must not round down to it. The clamp needs
    // a limit of at least 1.
    const double rate = std::round(limit * parts_[pool]);
    return static_cast<std::uint32_t>(std::clamp(rate, 1.0, static_cast<double>(limit)));
  };
  ConfigChanged();
}

ClusterMember::~ClusterMember() {
  // Leaving: the others take this instance's part at their next read, not after the expiry.
  link_.SendLast({"HDEL", key_, options_.instance_name});
  link_.SendLast({"HDEL", visitors_key_, options_.instance_name});
  *alive_ = false;
  // The callback goes before ApplyShares runs, so that the rates are worked out again without the
  // parts. It captures `this` and must not outlive the object.
  core_.share_rate = nullptr;
  core_.ApplyShares();
  AttachVisitors(nullptr);
}

void ClusterMember::Start() {
  started_at_ = measured_at_ = last_good_ = Clock::now();
  // The byte counters may already have run for a while; starting from their present values keeps
  // that past out of the first measurement.
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    last_sent_[pool] = core_.pool_passed(pool);
  }
  core_.Log("cluster " + options_.cluster_name + ": instance " + options_.instance_name +
            " joins through Redis at " + options_.redis.host + ":" +
            std::to_string(options_.redis.port) +
            (options_.tls.on() ? " over TLS, verifying " + options_.tls.server_name : ""));
  link_.Start();
  ArmSample();
  ArmPublish();
}

// Hashes the block's raw bytes, so any differing byte makes two configurations unequal. Until this
// runs again after a change, claims carry the old hash and peers are compared with it.
void ClusterMember::ConfigChanged() {
  const tdrv::DriverConfig& config = core_.config();
  config_hash_ = HashBytes(&config, sizeof config);
}

std::uint32_t ClusterMember::Limit(std::size_t pool) const { return core_.Limit(pool); }

void ClusterMember::ArmSample() {
  sample_timer_.expires_after(options_.sample);
  // A cancelled wait reports an error, but a handler already queued when the object goes away
  // would not. The shared `alive` flag outlives the object and is tested before any member is
  // touched.
  sample_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
      queued_sum_[pool] += core_.pool_queued(pool);
    }
    ++samples_;
    ArmSample();
  });
}

void ClusterMember::ArmPublish() {
  publish_timer_.expires_after(options_.period);
  publish_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive) return;
    Publish();
    ArmPublish();
  });
}

// Turns the counters since the last call into this instance's demands. It consumes the byte
// baselines and the queue samples, so it must run once per period; a second call straight after
// would see almost no time and no traffic.
void ClusterMember::Measure() {
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - measured_at_).count();
  measured_at_ = now;
  own_.clear();
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    const std::uint64_t sent = core_.pool_passed(pool);
    const std::uint64_t delta = sent - last_sent_[pool];
    last_sent_[pool] = sent;
    // The average queue over the samples: lengths of 3, 0 and 3 give 2. Without a sample it is 0,
    // which avoids a division by zero.
    const double queued = samples_ == 0 ? 0.0 : static_cast<double>(queued_sum_[pool]) / samples_;
    queued_sum_[pool] = 0;
    // Skipped only after the baseline and the queue sum were renewed. A pool that gets a limit
    // later then starts from current values instead of everything sent while it had none.
    if (Limit(pool) == 0 || seconds <= 0) continue;
    const double rate = static_cast<double>(delta) / seconds;
    // Idle pools are left out of the claim to keep it short; a missing entry is read as zero
    // demand in Split.
    if (rate < 1 && queued == 0) continue;
    Demand d;
    d.pool = static_cast<std::uint32_t>(pool);
    // The cap keeps the rate inside 32 bits. Flows travel in hundredths, so an average of 2.37
    // waiting becomes 237, and their cap keeps the product at 100 million.
    d.rate = static_cast<std::uint32_t>(std::min(rate, 4e9));
    d.flows = static_cast<std::uint32_t>(std::lround(std::min(queued, 1e6) * 100));
    // The rate is compared with what this instance may send now, not with the whole limit. At a
    // local rate of 1000 it takes at least 800 bytes per second and an average of half a flow
    // waiting.
    d.saturated = queued >= kSaturatedQueue && rate >= kSaturatedUse * core_.pool_rate(pool);
    own_.push_back(d);
  }
  samples_ = 0;
  std::vector<ActiveVisitor> active;
  if (core_.config().per_ip_limit != 0) {
    // Each worker's table is read on its own loop, one after the other.
    std::size_t worker = 0;
    core_.OnEach(
        [&](shaping::ShapingCore& core) { core_visitors_[worker++].Collect(core, active); });
  }
  own_visitors_ = VisitorList(std::move(active));
}

// Measures even while the link is down, so that the demands are current when Redis returns and the
// fallback steps below still advance.
void ClusterMember::Publish() {
  Measure();
  const auto now = Clock::now();
  if (mode_ == Mode::kShared && now - last_good_ > options_.expiry) {
    EnterFallback("no answer for " + std::to_string(options_.expiry.count()) + " ms");
  }
  // Every instance notices a silent Redis within a deadline and a period of the first one.
  const auto grace = options_.timeout + options_.period + std::chrono::milliseconds(100);
  if (mode_ == Mode::kFallback && now - since_ >= grace) {
    // By now every other instance has lowered its parts too: raising ours cannot overshoot.
    EqualParts(false);
  }
  // Nothing is queued behind an unanswered command; a slow Redis gets a fresh claim later instead
  // of a pile of old ones.
  if (!link_.up() || link_.pending() > 0) return;
  const std::string claim = EncodeClaim(Claim{config_hash_, own_});
  // The "2" tells EVAL how many keys follow; the remaining four are the script's ARGV in order:
  // instance name, claim, expiry in milliseconds and visitor list. An empty list makes the script
  // delete this instance's entry.
  if (link_.Send({"EVAL", kExchangeScript, "2", key_, visitors_key_, options_.instance_name, claim,
                  std::to_string(options_.expiry.count()), EncodeVisitors(own_visitors_)},
                 [this, alive = alive_](const redisReply* reply) {
                   if (*alive) OnReply(reply);
                 })) {
    ++commands_sent_;
  }
}

void ClusterMember::OnReply(const redisReply* reply) {
  if (reply == nullptr) return;  // the link says why
  if (reply->type != REDIS_REPLY_ARRAY) {
    EnterFallback(reply->type == REDIS_REPLY_ERROR ? std::string("Redis: ") + reply->str
                                                   : std::string("unexpected answer"));
    return;
  }
  std::vector<Peer> peers;
  std::vector<std::vector<VisitorHash>> visitor_lists;
  // The script returns four values per live instance: name, age, claim and visitors. Eight
  // elements are two instances, and an incomplete group at the end is ignored.
  for (std::size_t i = 0; i + 3 < reply->elements; i += 4) {
    const redisReply* name = reply->element[i];
    const redisReply* age = reply->element[i + 1];
    const redisReply* text = reply->element[i + 2];
    const redisReply* visitors = reply->element[i + 3];
    // One malformed entry is passed over without losing the others.
    if (name->type != REDIS_REPLY_STRING || age->type != REDIS_REPLY_INTEGER ||
        text->type != REDIS_REPLY_STRING) {
      continue;
    }
    auto claim = DecodeClaim(std::string_view(text->str, text->len));
    if (!claim) continue;  // another version's instance, or damage: not ours to share with
    // The names go to logs and terminals: only what instance_name itself may be.
    const std::string_view name_text(name->str, name->len);
    if (name_text.empty() || name_text.size() > 64 ||
        std::any_of(name_text.begin(), name_text.end(),
                    [](char c) { return c <= ' ' || c == 0x7f || c == '{' || c == '}'; })) {
      continue;
    }
    peers.push_back(Peer{std::string(name_text), age->integer, std::move(*claim)});
    // An instance without a list (none active, or a version before them) shares no address;
    // a damaged list counts as none.
    if (visitors->type == REDIS_REPLY_STRING && name_text != options_.instance_name) {
      if (auto list = DecodeVisitors(std::string_view(visitors->str, visitors->len))) {
        visitor_lists.push_back(std::move(*list));
      }
    }
  }
  peers_ = std::move(peers);
  const auto now = Clock::now();
  // Any array counts as a sign of life, even if every entry in it was skipped.
  last_good_ = now;
  CheckConfigs();

  switch (mode_) {
    case Mode::kAlone:
      mode_ = Mode::kShared;
      if (alone_logged_) core_.Log("cluster: Redis answers; limits are shared now");
      break;
    case Mode::kFallback:
      mode_ = Mode::kSettling;
      since_ = now;
      core_.Log(
          "cluster: Redis answers again; parts follow demand once every instance has "
          "published");
      break;
    case Mode::kSettling:
      // Settling lasts one expiry, which gives the other instances time to publish again before
      // parts may grow with demand.
      if (now - since_ >= options_.expiry) mode_ = Mode::kShared;
      break;
    case Mode::kShared:
      break;
  }
  // Runs after the mode has changed, because it treats the settling mode differently.
  SplitVisitorLimit(visitor_lists);
  if (mode_ == Mode::kSettling) {
    // While settling, the instance count can only grow. If three were last seen and the first
    // answer lists one, parts stay at a third or less, as the other two may simply not have
    // published yet.
    last_alive_ = std::max(last_alive_, peers_.size());
    EqualParts(true);
    return;
  }
  last_alive_ = std::max<std::size_t>(1, peers_.size());
  Split();
}

// Returns peers_.size() when this instance's own claim is not in the answer; callers must expect
// that value.
std::size_t ClusterMember::SelfIndex() const {
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (peers_[i].name == options_.instance_name) return i;
  }
  return peers_.size();
}

void ClusterMember::Split() {
  const std::size_t self = SelfIndex();
  // An instance missing from the answer still gets a slot, behind the peers: with three others, n
  // is 4 and self is 3. peers_[3] is never read, because that index takes own_.
  const std::size_t n = peers_.size() + (self == peers_.size() ? 1 : 0);
  std::vector<Demand> demands(n);
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    const std::uint32_t limit = Limit(pool);
    if (limit == 0) {
      // An unlimited pool goes back to a whole part, so that no old share lingers should it get a
      // limit before the next split.
      parts_[pool] = 1.0;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      demands[i] = Demand{};
      // Our own demand is the one just measured; the others' are what they published.
      const std::vector<Demand>& list = i == self ? own_ : peers_[i].claim.demands;
      for (const Demand& d : list) {
        if (d.pool == pool) demands[i] = d;
      }
    }
    parts_[pool] = SplitLimit(demands, limit)[self];
  }
  Apply();
}

void ClusterMember::AttachVisitors(const std::shared_ptr<const VisitorSplit>& split) {
  core_.OnEach([&split](shaping::ShapingCore& core) { AttachVisitorParts(core, split); });
}

// Works out among how many instances each active address is divided. Unchanged results return
// early and spare a round through every worker's loop; a missing split counts as equal to an empty
// one. The new split is shared as const, since the workers read it on their own loops.
void ClusterMember::SplitVisitorLimit(std::span<const std::vector<VisitorHash>> lists) {
  VisitorSplit split = SplitVisitors(own_visitors_, lists);
  if (mode_ == Mode::kSettling && visitor_split_ != nullptr) {
    // Until every instance has published into the new Redis, an address keeps the smaller part
    // it had: a list not written yet must not hand out the whole limit twice.
    for (const auto& [hash, instances] : *visitor_split_) {
      // Addresses no longer active here are dropped. The binary search relies on own_visitors_
      // being sorted.
      if (!std::binary_search(own_visitors_.begin(), own_visitors_.end(), hash)) continue;
      std::uint32_t& now = split[hash];
      now = std::max(now, instances);
    }
  }
  if (visitor_split_ != nullptr ? *visitor_split_ == split : split.empty()) return;
  visitor_split_ = std::make_shared<const VisitorSplit>(std::move(split));
  AttachVisitors(visitor_split_);
}

// Finds out whether this instance is the odd one out and logs only when the list of differing
// peers changes. With hashes A, A, B, the instance holding B reports a difference and the two with
// A stay quiet. With A and B alone it is a tie, and both report it.
void ClusterMember::CheckConfigs() {
  std::map<std::uint64_t, std::size_t> votes;
  for (const Peer& peer : peers_) ++votes[peer.claim.config_hash];
  // Looking up a hash no peer has adds it with 0 votes. It cannot count as a leader below, since
  // any peer present makes `most` at least 1.
  std::size_t mine = votes[config_hash_];
  std::size_t most = 0;
  std::string others;
  for (const Peer& peer : peers_) {
    most = std::max(most, votes[peer.claim.config_hash]);
    if (peer.claim.config_hash != config_hash_) {
      others += (others.empty() ? "" : ", ") + peer.name;
    }
  }
  std::size_t leaders = 0;
  for (const auto& [hash, count] : votes) leaders += count == most ? 1 : 0;
  // An instance in the minority (or in a tie) is the one that says its block differs.
  config_differs_ = !others.empty() && (mine < most || leaders > 1);
  const std::string note = config_differs_ ? others : std::string();
  if (note == config_note_) return;
  config_note_ = note;
  if (config_differs_) {
    core_.Log("cluster: this instance's configuration block differs from that of " + others +
              "; every instance of a cluster must run the same block");
  } else {
    core_.Log("cluster: the configuration block is the same as the cluster's again");
  }
}

// Reached from a lost link, an error answer or a silence longer than the expiry. Alone, it only
// logs once and keeps whole limits, as no other instance has been seen to share with. A relapse
// while settling restarts the waiting time but is not logged again.
void ClusterMember::EnterFallback(const std::string& why) {
  const std::string where = options_.redis.host + ":" + std::to_string(options_.redis.port);
  if (mode_ == Mode::kAlone) {
    if (!alone_logged_) {
      core_.Log("cluster: cannot reach Redis at " + where + " (" + why +
                "); this instance keeps whole limits until Redis answers");
    }
    alone_logged_ = true;
    return;
  }
  if (mode_ == Mode::kFallback) return;
  const bool was_settling = mode_ == Mode::kSettling;
  mode_ = Mode::kFallback;
  since_ = Clock::now();
  EqualParts(true);
  if (!was_settling) {
    core_.Log("cluster: Redis at " + where + " does not answer (" + why + "); each of the " +
              std::to_string(last_alive_) +
              " instances last seen takes an equal part of every "
              "limit");
  }
}

void ClusterMember::EqualParts(bool lower_only) {
  const double equal = 1.0 / static_cast<double>(std::max<std::size_t>(1, last_alive_));
  for (double& part : parts_) part = lower_only ? std::min(part, equal) : equal;
  Apply();
}

void ClusterMember::Apply() { core_.ApplyShares(); }

std::string ClusterMember::Report(std::size_t busiest) const {
  using nlohmann::json;
  json out;
  out["cluster"] = options_.cluster_name;
  out["instance"] = options_.instance_name;
  out["redis"] = options_.redis.host + ":" + std::to_string(options_.redis.port);
  out["redis_tls"] = options_.tls.on();
  out["state"] = ModeName(mode_);
  const double seconds = std::chrono::duration<double>(Clock::now() - started_at_).count();
  // Rounded to one decimal: 37 commands in 8 seconds are 4.625 and show as 4.6.
  out["redis_commands_per_second"] =
      seconds > 0 ? std::round(commands_sent_ / seconds * 10) / 10 : 0.0;
  out["config_differs"] = config_differs_;
  out["visitors"] = own_visitors_.size();
  out["shared_visitors"] = visitor_split_ == nullptr ? 0 : visitor_split_->size();
  json instances = json::array();
  for (const Peer& peer : peers_) {
    instances.push_back({{"name", peer.name},
                         {"self", peer.name == options_.instance_name},
                         {"age_ms", peer.age_ms},
                         {"same_config", peer.claim.config_hash == config_hash_}});
  }
  out["instances"] = instances;

  // The busiest pools by what the cluster sent through them.
  const std::size_t self = SelfIndex();
  struct Row {
    std::size_t pool;
    double total;
  };
  std::vector<Row> rows;
  for (std::size_t pool = 0; pool < kPoolCount; ++pool) {
    if (Limit(pool) == 0) continue;
    double total = 0;
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      for (const Demand& d : i == self ? own_ : peers_[i].claim.demands) {
        if (d.pool == pool) total += d.rate;
      }
    }
    if (total > 0) rows.push_back({pool, total});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.total > b.total; });
  if (rows.size() > busiest) rows.resize(busiest);
  json pools = json::array();
  for (const Row& row : rows) {
    const std::uint32_t limit = Limit(row.pool);
    // One slot per listed peer, in the order of peers_, so that an index means the same instance
    // in `demands`, `split` and the output. A peer that named no demand for the pool keeps a
    // default one.
    std::vector<Demand> demands(peers_.size());
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      for (const Demand& d : i == self ? own_ : peers_[i].claim.demands) {
        if (d.pool == row.pool) demands[i] = d;
      }
    }
    const std::vector<double> split = SplitLimit(demands, limit);
    json members = json::array();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      // Outside the shared mode every instance holds what the fallback gives it, as this one.
      const double part = mode_ == Mode::kShared ? split[i] : parts_[row.pool];
      members.push_back({{"name", peers_[i].name},
                         {"share", static_cast<std::uint64_t>(std::llround(part * limit))},
                         {"rate", demands[i].rate}});
    }
    pools.push_back({{"kind", PoolKind(row.pool)},
                     {"index", PoolIndex(row.pool)},
                     {"limit", limit},
                     {"rate", static_cast<std::uint64_t>(row.total)},
                     {"instances", members}});
  }
  out["pools"] = pools;
  return out.dump();
}

}  // namespace quenlarbix::cluster
