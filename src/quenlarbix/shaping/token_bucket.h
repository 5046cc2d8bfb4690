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
  // The most whole bytes the bucket can ever hold.
  std::uint64_t capacity() const { return capacity_ / kUnitsPerByte; }
  void Take(std::uint64_t bytes);

  static constexpr std::int64_t kBurstNanos = 50'000'000;

  // Every byte this limit has let pass, read by the admin listener and the cluster's demand.
  std::uint64_t passed() const { return passed_; }

 private:
  // Tokens are kept in billionths of a byte so that refilling by rate × nanoseconds is exact.
  static constexpr std::uint64_t kUnitsPerByte = 1'000'000'000;

  std::uint32_t rate_ = 0;
  std::uint64_t tokens_ = 0;
  std::uint64_t capacity_ = 0;
  Nanos last_{0};
  std::uint64_t passed_ = 0;
};

}  // namespace quenlarbix::shaping
