/*
 * Keeps traffic in a ring of slots, one for each tenth of a second, and the running totals beside
 * it. Counting adds to the slot of the current tenth, which is cleared when it is first used
 * again, so no timer is needed. Read sums the finished tenths and leaves out slots that went
 * stale.
 */
#include "quenlarbix/shaping/meter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace quenlarbix::shaping {

namespace {

constexpr std::uint64_t kMaxRate = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Meter::Meter(Clock clock) : clock_(std::move(clock)) {}

Meter::Slot& Meter::Current() {
  const std::int64_t id = clock_().count() / kSlotNanos;
  // Tenth 25 falls in slot 3, which last served tenth 14; the differing id makes it start from
  // zero.
  Slot& slot = ring_[static_cast<std::size_t>(id) % kRing];
  if (slot.id != id) {
    slot = Slot{};
    slot.id = id;
  }
  return slot;
}

void Meter::CountOut(int site, std::uint64_t bytes) {
  Slot& slot = Current();
  slot.out += bytes;
  sent_total_ += bytes;
  // Bytes with -1 or an index out of range count in the total only.
  if (site >= 0 && static_cast<std::size_t>(site) < slot.sites.size()) {
    slot.sites[static_cast<std::size_t>(site)] += bytes;
    site_sent_total_[static_cast<std::size_t>(site)] += bytes;
  }
}

void Meter::CountIn(std::uint64_t bytes) {
  Current().in += bytes;
  received_total_ += bytes;
}

void Meter::Read(tarnovelle::driver::TrafficStats& stats) const {
  std::memset(&stats, 0, sizeof stats);
  const std::int64_t now = clock_().count() / kSlotNanos;
  std::uint64_t out = 0;
  std::uint64_t in = 0;
  std::array<std::uint64_t, tarnovelle::driver::kMaxSites> sites{};
  for (const Slot& slot : ring_) {
    // At tenth 25 this keeps 15 to 24: the running one is incomplete, and older ones remain after
    // a quiet spell.
    if (slot.id >= now || slot.id < now - static_cast<std::int64_t>(kWindowSlots)) continue;
    out += slot.out;
    in += slot.in;
    for (std::size_t i = 0; i < sites.size(); ++i) sites[i] += slot.sites[i];
  }
  // Ten tenths make one second, so the sums are already bytes per second. Past 4 GiB/s the
  // words saturate; the sites are scaled with the total so that they still fit under it.
  stats.total_in_rate = static_cast<std::uint32_t>(std::min(in, kMaxRate));
  stats.total_out_rate = static_cast<std::uint32_t>(std::min(out, kMaxRate));
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::uint64_t rate = sites[i];
    // In double, because the product can exceed 64 bits. With a total of twice the maximum, a site
    // at 6,000,000,000 is reported as 3,000,000,000.
    if (out > kMaxRate) rate = static_cast<std::uint64_t>(static_cast<double>(rate) * kMaxRate / out);
    stats.site_out_rates[i] = static_cast<std::uint32_t>(std::min(rate, kMaxRate));
  }
}

}  // namespace quenlarbix::shaping
