// Hands out the right to send bytes under several limits at once. A flow of bytes (the response a
// connection is sending) names the buckets it must fit, its path; a byte goes out only when every
// bucket on the path has a token for it. Flows that wait on a shared bucket are served in ticks:
// each tick splits what the buckets gathered into equal shares, and what one flow cannot take
// (it waits on a tighter bucket, or it wants less) goes round again to the others. Shares under
// a kilobyte would cost a write each for a few bytes, so those are handed out a kilobyte at a
// time in turns instead: as fair over a second, and thousands of slow flows stay cheap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/token_bucket.h"

namespace quenlarbix::shaping {

// The buckets that one run of bytes must fit: site or unknown-host pool, content type, large
// files, client address.
class Path {
 public:
  static constexpr std::size_t kMaxBuckets = 4;

  // Buckets without a limit are left out, so an empty path sends at once.
  void Add(TokenBucket* bucket) {
    if (bucket != nullptr && bucket->limited() && size_ < kMaxBuckets) buckets_[size_++] = bucket;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  TokenBucket* const* begin() const { return buckets_.data(); }
  TokenBucket* const* end() const { return buckets_.data() + size_; }

 private:
  std::array<TokenBucket*, kMaxBuckets> buckets_{};
  std::size_t size_ = 0;
};

// A flow that can be queued. Granted is called once per grant, after the flow left the queue.
class Waiter {
 public:
  virtual void Granted(std::uint64_t bytes) = 0;

 protected:
  ~Waiter() = default;

 private:
  friend class Limiter;
  static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);
  // When this flow was last served: the turns go to the longest unserved first, whatever order
  // the flows queue again in.
  std::uint64_t served_at_ = 0;
  std::size_t slot_ = kNotQueued;  // its place in the queue
};

class Limiter {
 public:
  explicit Limiter(Clock clock);

  // Returns `want` when the bytes may go out now: nothing on the path limits them, or every
  // bucket holds enough and nobody waits on it (nor did a moment ago). Otherwise returns 0 and
  // queues the waiter, which a later Tick grants between 1 and `want` bytes. A waiter that is
  // queued already keeps its place and takes the new path and wish.
  std::uint64_t Request(Waiter& waiter, const Path& path, std::uint64_t want);
  // A queued waiter has more (or less) to send now; false when it is not queued.
  bool Rewant(Waiter& waiter, const Path& path, std::uint64_t want);
  // Takes a queued waiter out, without a grant; harmless when it is not queued.
  void Withdraw(Waiter& waiter);

  bool has_waiters() const { return !queue_.empty(); }
  std::size_t waiter_count() const { return queue_.size(); }
  // Queued waiters whose path holds `bucket` (the admin listener's and the cluster's demand).
  std::uint32_t queued_on(const TokenBucket& bucket) const {
    const auto it = state_of_.find(&bucket);
    return it == state_of_.end() ? 0 : states_[it->second].queued;
  }

  // Lets every queued waiter choose its path and wish anew (after a new configuration or flag).
  // Buckets of the old paths must still be alive. A wish of 0 is taken as 1.
  using Resolver = std::function<void(Waiter&, Path&, std::uint64_t& want)>;
  void Repath(const Resolver& resolve);

  // One round: serves the queue from what the buckets gathered since the last round.
  void Tick();

 private:
  // What the limiter knows of a bucket that waiters queue on, kept while any do and a moment
  // after, in a slot of its own so that a round reaches it without a look-up.
  struct BucketState {
    TokenBucket* bucket = nullptr;
    std::uint32_t queued = 0;  // queued waiters whose path holds the bucket
    // Until then the bucket is shared: a flow that asks between rounds waits for its share rather
    // than take what the tokens gathered since the last round.
    Nanos contended_until{0};
    // This round's: what is left to hand out, what there was, the turn size, how many share.
    std::uint64_t left = 0;
    std::uint64_t had = 0;
    std::uint64_t quantum = 0;
    std::uint32_t sharers = 0;
    std::uint32_t served = 0;
    std::uint64_t round = 0;  // the last round that used the state
  };
  using Slots = std::array<std::uint32_t, Path::kMaxBuckets>;
  struct Entry {
    Waiter* waiter;
    Path path;
    Slots slots;  // the states of path's buckets, in the same order
    std::uint64_t want;
    std::uint64_t left = 0;
    std::uint64_t got = 0;
    std::uint64_t share = 0;
    std::uint64_t quantum = 0;
  };
  struct Grant {
    Waiter* waiter;
    std::uint64_t bytes;
  };

  void Enqueue(Waiter& waiter, const Path& path, std::uint64_t want);
  // Counts the entry's path in (or out of) the states of its buckets.
  void Hold(Entry& entry);
  void Release(const Entry& entry);
  std::uint32_t StateOf(TokenBucket* bucket);
  bool Contended(const TokenBucket* bucket, Nanos now) const;
  BucketState& state(const Entry& entry, std::size_t i) { return states_[entry.slots[i]]; }

  // The steps of a round, in order.
  void Begin(Nanos now);
  void ShareEqually();
  void TakeTurns();
  void Settle(Nanos now);
  void HandOut();
  void ForgetIdleStates(Nanos now);

  Clock clock_;
  std::vector<Entry> queue_;
  std::vector<BucketState> states_;
  std::vector<std::uint32_t> free_states_;
  std::unordered_map<const TokenBucket*, std::uint32_t> state_of_;
  std::vector<std::uint32_t> touched_;  // the states this round uses
  std::vector<Grant> grants_;
  std::vector<std::size_t> turns_;
  std::uint64_t round_ = 0;
  std::uint64_t serve_count_ = 0;
  std::uint64_t round_serve_start_ = 0;
};

}  // namespace quenlarbix::shaping
