#include "quenlarbix/shaping/limiter.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quenlarbix::shaping {

namespace {

constexpr int kShareRounds = 8;
// Shares smaller than this are not worth a write each: they are handed out whole, in turns.
constexpr std::uint64_t kQuantum = 1024;
// How long a bucket that served several flows in a tick stays shared: two ticks of the engine.
constexpr Nanos kContentionHold{20'000'000};
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Limiter::Limiter(Clock clock) : clock_(std::move(clock)) {}

std::uint64_t Limiter::Request(Waiter& waiter, const Path& path, std::uint64_t want) {
  if (want == 0) return 0;
  if (Rewant(waiter, path, want)) return 0;
  const Nanos now = clock_();
  bool binding = false;
  bool enough = true;
  for (TokenBucket* bucket : path) {
    if (!bucket->limited()) continue;
    binding = true;
    // Someone waits here, or did a moment ago: going first would jump the queue.
    if (bucket->queued_ > 0 || now < bucket->contended_until_) {
      enough = false;
      continue;
    }
    bucket->Refill(now);
    if (bucket->available() < want) enough = false;
  }
  if (!binding) return want;
  if (enough) {
    for (TokenBucket* bucket : path) {
      if (bucket->limited()) bucket->Take(want);
    }
    return want;
  }
  Enqueue(waiter, path, want);
  return 0;
}

void Limiter::Enqueue(Waiter& waiter, const Path& path, std::uint64_t want) {
  waiter.slot_ = queue_.size();
  queue_.push_back(Entry{&waiter, path, want});
  for (TokenBucket* bucket : path) ++bucket->queued_;
}

bool Limiter::Rewant(Waiter& waiter, const Path& path, std::uint64_t want) {
  if (waiter.slot_ == Waiter::kNotQueued) return false;
  Entry& entry = queue_[waiter.slot_];
  Unqueue(entry);
  entry.path = path;
  entry.want = std::max<std::uint64_t>(want, 1);
  for (TokenBucket* bucket : entry.path) ++bucket->queued_;
  return true;
}

void Limiter::Unqueue(const Entry& entry) {
  for (TokenBucket* bucket : entry.path) --bucket->queued_;
}

void Limiter::Withdraw(Waiter& waiter) {
  const std::size_t slot = waiter.slot_;
  if (slot == Waiter::kNotQueued) return;
  Unqueue(queue_[slot]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(slot));
  for (std::size_t i = slot; i < queue_.size(); ++i) queue_[i].waiter->slot_ = i;
  waiter.slot_ = Waiter::kNotQueued;
}

void Limiter::Repath(const Resolver& resolve) {
  for (Entry& entry : queue_) {
    Unqueue(entry);
    resolve(*entry.waiter, entry.path, entry.want);
    entry.want = std::max<std::uint64_t>(entry.want, 1);
    for (TokenBucket* bucket : entry.path) ++bucket->queued_;
  }
}

void Limiter::Tick() {
  if (queue_.empty()) return;
  const Nanos now = clock_();
  ++tick_count_;
  touched_.clear();
  for (Entry& entry : queue_) {
    entry.left = entry.want;
    entry.got = 0;
    for (TokenBucket* bucket : entry.path) {
      if (bucket->tick_ == tick_count_) continue;
      bucket->tick_ = tick_count_;
      if (bucket->limited()) {
        bucket->Refill(now);
        bucket->left_ = bucket->available();
      } else {
        bucket->left_ = kUnlimited;  // its limit was lifted while the flow waited
      }
      bucket->taken_ = bucket->left_;
      touched_.push_back(bucket);
    }
  }

  for (int round = 0; round < kShareRounds; ++round) {
    for (TokenBucket* bucket : touched_) bucket->sharers_ = 0;
    bool any = false;
    for (Entry& entry : queue_) {
      entry.share = 0;
      if (entry.left == 0 || entry.path.empty()) continue;
      bool open = true;
      for (TokenBucket* bucket : entry.path) open = open && bucket->left_ > 0;
      if (!open) continue;
      entry.share = entry.left;  // marks the entry as sharing this round
      for (TokenBucket* bucket : entry.path) ++bucket->sharers_;
      any = true;
    }
    if (!any) break;
    for (Entry& entry : queue_) {
      if (entry.share == 0) continue;
      for (TokenBucket* bucket : entry.path) {
        if (bucket->left_ != kUnlimited) {
          entry.share = std::min(entry.share, bucket->left_ / bucket->sharers_);
        }
      }
      if (entry.share < std::min(kQuantum, entry.left)) entry.share = 0;
    }
    std::uint64_t handed = 0;
    for (Entry& entry : queue_) {
      if (entry.share == 0) continue;
      for (TokenBucket* bucket : entry.path) {
        if (bucket->left_ != kUnlimited) bucket->left_ -= entry.share;
      }
      entry.left -= entry.share;
      entry.got += entry.share;
      handed += entry.share;
    }
    if (handed == 0) break;  // fewer tokens than sharers: the crumbs below
  }

  // Shares too small to split go round in turns, a quantum each, the longest unserved first. A
  // bucket that cannot pay a whole quantum now keeps its tokens for the next tick; the quantum
  // never exceeds what a bucket can hold, so every waiter's turn comes.
  turns_.clear();
  const std::uint64_t tick_serve_start = serve_count_;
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
    std::uint64_t bytes = std::min(kQuantum, entry.left);
    for (TokenBucket* bucket : entry.path) {
      if (bucket->limited()) bytes = std::min(bytes, bucket->capacity_ / TokenBucket::kUnitsPerByte);
    }
    bool covered = bytes > 0;
    for (TokenBucket* bucket : entry.path) covered = covered && bucket->left_ >= bytes;
    if (!covered) continue;
    for (TokenBucket* bucket : entry.path) {
      if (bucket->left_ != kUnlimited) bucket->left_ -= bytes;
    }
    entry.left -= bytes;
    entry.got += bytes;
    entry.waiter->served_at_ = ++serve_count_;
  }

  for (TokenBucket* bucket : touched_) {
    if (bucket->limited() && bucket->taken_ != kUnlimited) bucket->Take(bucket->taken_ - bucket->left_);
  }

  for (TokenBucket* bucket : touched_) bucket->served_ = 0;
  for (const Entry& entry : queue_) {
    if (entry.got == 0) continue;
    for (TokenBucket* bucket : entry.path) ++bucket->served_;
  }
  for (TokenBucket* bucket : touched_) {
    if (bucket->served_ > 1) bucket->contended_until_ = now + kContentionHold;
  }

  grants_.clear();
  std::size_t kept = 0;
  for (Entry& entry : queue_) {
    if (entry.got > 0) {
      if (entry.waiter->served_at_ <= tick_serve_start) entry.waiter->served_at_ = ++serve_count_;
      Unqueue(entry);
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
