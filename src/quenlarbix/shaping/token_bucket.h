// One limit: a token bucket that fills at its rate and holds at most a twentieth of a second's
// worth, so that the bytes sent in any one second after a pause stay within 1.05 times the rate.
#pragma once

#include <cstdint>

#include "quenlarbix/shaping/clock.h"

namespace quenlarbix::shaping {

class TokenBucket {
 public:
  // Rate in bytes per second; 0 means no limit. A new bucket starts full.
  TokenBucket(std::uint32_t rate, Nanos now);

  // The bytes gathered so far keep the old rate; the capacity follows the new one at once.
  void SetRate(std::uint32_t rate, Nanos now);
  std::uint32_t rate() const { return rate_; }
  bool limited() const { return rate_ != 0; }

  void Refill(Nanos now);
  // Whole bytes that may go out now (after Refill); meaningless when the bucket is not limited.
  std::uint64_t available() const { return tokens_ / kUnitsPerByte; }
  void Take(std::uint64_t bytes);

  static constexpr std::int64_t kBurstNanos = 50'000'000;

  // Read by the admin listener and the cluster's demand: flows queued on this limit now, and
  // every byte it has let pass.
  std::uint32_t queued() const { return queued_; }
  std::uint64_t passed() const { return passed_; }

 private:
  friend class Limiter;
  // Tokens are kept in billionths of a byte so that refilling by rate × nanoseconds is exact.
  static constexpr std::uint64_t kUnitsPerByte = 1'000'000'000;

  std::uint32_t rate_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t capacity_ = 0;
  Nanos last_{0};
  std::uint64_t passed_ = 0;

  // Scratch of one Limiter::Tick.
  std::uint64_t tick_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t taken_ = 0;
  std::uint32_t sharers_ = 0;
  // Queued waiters whose path holds this bucket.
  std::uint32_t queued_ = 0;
  std::uint32_t served_ = 0;
  // Until then the bucket is shared: a flow that asks between ticks waits for its share rather
  // than take what the tokens gathered since the last tick.
  Nanos contended_until_{0};
};

}  // namespace quenlarbix::shaping
