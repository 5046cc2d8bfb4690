#include "quenlarbix/shaping/token_bucket.h"

#include <algorithm>

namespace quenlarbix::shaping {

namespace {

std::uint64_t CapacityOf(std::uint32_t rate) {
  // At least one whole byte, or a very small rate could never send anything.
  return std::max<std::uint64_t>(std::uint64_t{rate} * TokenBucket::kBurstNanos,
                                 1'000'000'000);
}

}  // namespace

TokenBucket::TokenBucket(std::uint32_t rate, Nanos now)
    : rate_(rate), tokens_(CapacityOf(rate)), capacity_(CapacityOf(rate)), last_(now) {}

void TokenBucket::SetRate(std::uint32_t rate, Nanos now) {
  Refill(now);
  rate_ = rate;
  capacity_ = CapacityOf(rate);
  tokens_ = std::min(tokens_, capacity_);
}

void TokenBucket::Refill(Nanos now) {
  if (now <= last_) return;
  // Past a second the bucket is full anyway; the cap also keeps rate × nanoseconds in 64 bits.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(
      std::min<std::int64_t>((now - last_).count(), 1'000'000'000));
  last_ = now;
  tokens_ = std::min(capacity_, tokens_ + std::uint64_t{rate_} * elapsed);
}

void TokenBucket::Take(std::uint64_t bytes) {
  passed_ += bytes;
  if (bytes > tokens_ / kUnitsPerByte) {
    tokens_ = 0;
  } else {
    tokens_ -= bytes * kUnitsPerByte;
  }
}

}  // namespace quenlarbix::shaping
