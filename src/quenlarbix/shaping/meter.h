// Counts the bytes sent to and received from clients and reports them as rates over the last
// second, in tenths of a second, so that a reading changes ten times a second. A byte counted for
// a site is always counted in the total too, over the same tenths, so the site rates never add up
// to more than the total.
#pragma once

#include <array>
#include <cstdint>

#include "driver/driver_contract.h"
#include "quenlarbix/shaping/clock.h"

namespace quenlarbix::shaping {

class Meter {
 public:
  static constexpr std::int64_t kSlotNanos = 100'000'000;
  static constexpr std::size_t kWindowSlots = 10;  // one second

  explicit Meter(Clock clock);

  // `site` is an index of the configuration's sites, or -1 for bytes that belong to none.
  void CountOut(int site, std::uint64_t bytes);
  void CountIn(std::uint64_t bytes);

  // Rates in bytes per second over the last ten whole tenths; the unread tail is zero.
  void Read(tarnovelle::driver::TrafficStats& stats) const;

  // Every byte counted since the start, for counters that only grow (the admin listener's).
  std::uint64_t sent_total() const { return sent_total_; }
  std::uint64_t received_total() const { return received_total_; }
  // Of sent_total(), those of site `site`; bytes of no site are the rest.
  std::uint64_t site_sent_total(std::size_t site) const { return site_sent_total_[site]; }

 private:
  struct Slot {
    std::int64_t id = -1;
    std::uint64_t out = 0;
    std::uint64_t in = 0;
    std::array<std::uint64_t, tarnovelle::driver::kMaxSites> sites{};
  };
  // The tenth now running plus the ten whole ones before it.
  static constexpr std::size_t kRing = kWindowSlots + 1;

  Slot& Current();

  Clock clock_;
  std::array<Slot, kRing> ring_{};
  std::uint64_t sent_total_ = 0;
  std::uint64_t received_total_ = 0;
  std::array<std::uint64_t, tarnovelle::driver::kMaxSites> site_sent_total_{};
};

}  // namespace quenlarbix::shaping
