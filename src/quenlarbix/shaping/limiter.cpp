#include "quenlarbix/shaping/limiter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quenlarbix::shaping {

namespace {

constexpr int kShareRounds = 8;
// Shares smaller than this are not worth a write each: they are handed out whole, in turns.
constexpr std::uint64_t kQuantum = 1024;
// The smallest turn, where very many flows share a very low limit.
constexpr std::uint64_t kMinQuantum = 8;
// A turn is at most the refill of two rounds of the engine (20 ms).
constexpr std::uint64_t kLargestTurnPerSecond = 50;
// How long a bucket that served several flows in a round stays shared: two rounds of the engine.
constexpr Nanos kContentionHold{20'000'000};
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// The turn size on a bucket that `sharers` flows wait on. Where each of them gets a kilobyte a
// second or more, a kilobyte's turns come round at least once a second. Below that a turn is half
// of what each gets a second, so that every flow's turn comes twice a second, not once in several
// seconds. Never more than two rounds' refill (two-fifths of the bucket): a turn as large as the
// bucket would wait for it to be exactly full, and whatever a late round's refill brought past that
// would be lost.
std::uint64_t QuantumOf(const TokenBucket& bucket, std::uint32_t sharers) {
  const std::uint64_t each = bucket.rate() / std::max<std::uint32_t>(sharers, 1);
  const std::uint64_t quantum = each >= kQuantum ? kQuantum : std::max(kMinQuantum, each / 2);
  return std::min(quantum, std::max<std::uint64_t>(bucket.rate() / kLargestTurnPerSecond, 1));
}

}  // namespace

Limiter::Limiter(Clock clock) : clock_(std::move(clock)) {}

bool Limiter::Contended(const TokenBucket* bucket, Nanos now) const {
  const auto found = state_of_.find(bucket);
  if (found == state_of_.end()) return false;
  const BucketState& state = states_[found->second];
  return state.queued > 0 || now < state.contended_until;
}

std::uint64_t Limiter::Request(Waiter& waiter, const Path& path, std::uint64_t want) {
  if (want == 0) return 0;
  if (Rewant(waiter, path, want)) return 0;
  if (path.empty()) return want;
  const Nanos now = clock_();
  bool enough = true;
  for (TokenBucket* bucket : path) {
    // Someone waits here, or did a moment ago: going first would jump the queue.
    if (Contended(bucket, now)) {
      enough = false;
      continue;
    }
    bucket->Refill(now);
    if (bucket->available() < want) enough = false;
  }
  if (enough) {
    for (TokenBucket* bucket : path) bucket->Take(want);
    return want;
  }
  Enqueue(waiter, path, want);
  return 0;
}

std::uint32_t Limiter::StateOf(TokenBucket* bucket) {
  const auto [found, fresh] = state_of_.try_emplace(bucket, 0);
  if (!fresh) return found->second;
  std::uint32_t slot;
  if (free_states_.empty()) {
    slot = static_cast<std::uint32_t>(states_.size());
    states_.emplace_back();
  } else {
    slot = free_states_.back();
    free_states_.pop_back();
    states_[slot] = BucketState{};
  }
  states_[slot].bucket = bucket;
  found->second = slot;
  return slot;
}

void Limiter::Hold(Entry& entry) {
  for (std::size_t i = 0; i < entry.path.size(); ++i) {
    entry.slots[i] = StateOf(entry.path.begin()[i]);
    ++states_[entry.slots[i]].queued;
  }
}

void Limiter::Release(const Entry& entry) {
  for (std::size_t i = 0; i < entry.path.size(); ++i) --state(entry, i).queued;
}

void Limiter::Enqueue(Waiter& waiter, const Path& path, std::uint64_t want) {
  waiter.slot_ = queue_.size();
  queue_.push_back(Entry{&waiter, path, {}, want});
  Hold(queue_.back());
}

bool Limiter::Rewant(Waiter& waiter, const Path& path, std::uint64_t want) {
  if (waiter.slot_ == Waiter::kNotQueued) return false;
  Entry& entry = queue_[waiter.slot_];
  Release(entry);
  entry.path = path;
  entry.want = std::max<std::uint64_t>(want, 1);
  Hold(entry);
  return true;
}

void Limiter::Withdraw(Waiter& waiter) {
  const std::size_t slot = waiter.slot_;
  if (slot == Waiter::kNotQueued) return;
  Release(queue_[slot]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(slot));
  for (std::size_t i = slot; i < queue_.size(); ++i) queue_[i].waiter->slot_ = i;
  waiter.slot_ = Waiter::kNotQueued;
}

void Limiter::Repath(const Resolver& resolve) {
  for (Entry& entry : queue_) {
    Release(entry);
    resolve(*entry.waiter, entry.path, entry.want);
    entry.want = std::max<std::uint64_t>(entry.want, 1);
    Hold(entry);
  }
}

void Limiter::Tick() {
  if (queue_.empty()) return;
  const Nanos now = clock_();
  ForgetIdleStates(now);
  Begin(now);
  ShareEqually();
  TakeTurns();
  Settle(now);
  HandOut();
}

// A state nobody waits on, whose contention has passed, says nothing the bucket does not; its
// bucket may be gone by now.
void Limiter::ForgetIdleStates(Nanos now) {
  for (std::uint32_t slot = 0; slot < states_.size(); ++slot) {
    BucketState& state = states_[slot];
    if (state.bucket == nullptr || state.queued > 0 || now < state.contended_until) continue;
    state_of_.erase(state.bucket);
    state.bucket = nullptr;
    free_states_.push_back(slot);
  }
}

// What each bucket on a queued path gathered since the last round, and each waiter's turn size.
void Limiter::Begin(Nanos now) {
  ++round_;
  touched_.clear();
  for (Entry& entry : queue_) {
    entry.left = entry.want;
    entry.got = 0;
    entry.quantum = kQuantum;
    for (std::size_t i = 0; i < entry.path.size(); ++i) {
      BucketState& bucket = state(entry, i);
      if (bucket.round != round_) {
        bucket.round = round_;
        if (bucket.bucket->limited()) {
          bucket.bucket->Refill(now);
          bucket.left = bucket.bucket->available();
          bucket.quantum = QuantumOf(*bucket.bucket, bucket.queued);
        } else {
          bucket.left = kUnlimited;  // its limit was lifted while the flow waited
          bucket.quantum = kQuantum;
        }
        bucket.had = bucket.left;
        touched_.push_back(entry.slots[i]);
      }
      entry.quantum = std::min(entry.quantum, bucket.quantum);
    }
  }
}

// Equal shares of every bucket among the waiters that can still take from all of theirs; what a
// waiter cannot take (a tighter bucket, or it wants less) goes round again to the others.
void Limiter::ShareEqually() {
  for (int pass = 0; pass < kShareRounds; ++pass) {
    for (const std::uint32_t slot : touched_) states_[slot].sharers = 0;
    bool any = false;
    for (Entry& entry : queue_) {
      entry.share = 0;
      if (entry.left == 0 || entry.path.empty()) continue;
      bool open = true;
      for (std::size_t i = 0; i < entry.path.size(); ++i) open = open && state(entry, i).left > 0;
      if (!open) continue;
      entry.share = entry.left;  // marks the entry as sharing this pass
      for (std::size_t i = 0; i < entry.path.size(); ++i) ++state(entry, i).sharers;
      any = true;
    }
    if (!any) break;
    for (Entry& entry : queue_) {
      if (entry.share == 0) continue;
      for (std::size_t i = 0; i < entry.path.size(); ++i) {
        const BucketState& bucket = state(entry, i);
        if (bucket.left != kUnlimited)
          entry.share = std::min(entry.share, bucket.left / bucket.sharers);
      }
      if (entry.share < std::min(entry.quantum, entry.left)) entry.share = 0;
    }
    std::uint64_t handed = 0;
    for (Entry& entry : queue_) {
      if (entry.share == 0) continue;
      for (std::size_t i = 0; i < entry.path.size(); ++i) {
        BucketState& bucket = state(entry, i);
        if (bucket.left != kUnlimited) bucket.left -= entry.share;
      }
      entry.left -= entry.share;
      entry.got += entry.share;
      handed += entry.share;
    }
    if (handed == 0) break;  // fewer tokens than sharers: the turns take the crumbs
  }
}

// Shares too small to split go round in turns, a quantum each, the longest unserved first. A
// bucket that cannot pay a whole quantum now keeps its tokens for the next round; the quantum
// never exceeds what a bucket can hold, so every waiter's turn comes.
void Limiter::TakeTurns() {
  turns_.clear();
  round_serve_start_ = serve_count_;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    Entry& entry = queue_[i];
    if (entry.path.empty()) {
      entry.got += entry.left;
      entry.left = 0;
    } else if (entry.left > 0 && entry.got == 0) {
      turns_.push_back(i);
    }
  }
  std::sort(turns_.begin(), turns_.end(), [this](std::size_t a, std::size_t b) {
    const std::uint64_t at_a = queue_[a].waiter->served_at_;
    const std::uint64_t at_b = queue_[b].waiter->served_at_;
    return at_a != at_b ? at_a < at_b : a < b;
  });
  for (const std::size_t i : turns_) {
    Entry& entry = queue_[i];
    const std::uint64_t bytes = std::min(entry.quantum, entry.left);
    bool covered = bytes > 0;
    for (std::size_t b = 0; b < entry.path.size(); ++b)
      covered = covered && state(entry, b).left >= bytes;
    if (!covered) continue;
    for (std::size_t b = 0; b < entry.path.size(); ++b) {
      BucketState& bucket = state(entry, b);
      if (bucket.left != kUnlimited) bucket.left -= bytes;
    }
    entry.left -= bytes;
    entry.got += bytes;
    entry.waiter->served_at_ = ++serve_count_;
  }
}

// Takes what the round handed out from the buckets, and keeps a bucket that served several
// waiters shared for a moment.
void Limiter::Settle(Nanos now) {
  for (const std::uint32_t slot : touched_) {
    BucketState& bucket = states_[slot];
    if (bucket.had != kUnlimited) bucket.bucket->Take(bucket.had - bucket.left);
    bucket.served = 0;
  }
  for (const Entry& entry : queue_) {
    if (entry.got == 0) continue;
    for (std::size_t i = 0; i < entry.path.size(); ++i) ++state(entry, i).served;
  }
  for (const std::uint32_t slot : touched_) {
    BucketState& bucket = states_[slot];
    if (bucket.served > 1) bucket.contended_until = now + kContentionHold;
  }
}

// The waiters served leave the queue with their grants; the others keep their order.
void Limiter::HandOut() {
  grants_.clear();
  std::size_t kept = 0;
  for (Entry& entry : queue_) {
    if (entry.got > 0) {
      if (entry.waiter->served_at_ <= round_serve_start_) entry.waiter->served_at_ = ++serve_count_;
      Release(entry);
      entry.waiter->slot_ = Waiter::kNotQueued;
      grants_.push_back(Grant{entry.waiter, entry.got});
    } else {
      entry.waiter->slot_ = kept;
      queue_[kept++] = entry;
    }
  }
  queue_.resize(kept);
  // A waiter may queue again from inside Granted; the grants are a copy for that reason.
  std::vector<Grant> grants;
  grants.swap(grants_);
  for (const Grant& grant : grants) grant.waiter->Granted(grant.bytes);
  grants.clear();
  grants_.swap(grants);
}

}  // namespace quenlarbix::shaping
