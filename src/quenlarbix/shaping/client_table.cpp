/*
 * Hands each connection a lease on its address's token bucket and keeps the bucket's rate at this
 * table's part of the limit. An entry with users stays off the idle list; when its last lease goes
 * it joins the tail, from where Expire or a full table removes it. The table itself takes no lock;
 * only the registry is locked, by shard, because several tables count their holders there.
 * Removing an entry gives its registry place back.
 */
#include "quenlarbix/shaping/client_table.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

namespace quenlarbix::shaping {

namespace {

bool IsV4Mapped(const ClientKey& key) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(key.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

// Most significant byte first: 0xC0000201 becomes 192, 0, 2, 1 in bytes 12 to 15.
ClientKey ClientKeyFromV4(std::uint32_t address) {
  ClientKey key{};
  key[10] = 0xff;
  key[11] = 0xff;
  key[12] = static_cast<std::uint8_t>(address >> 24);
  key[13] = static_cast<std::uint8_t>(address >> 16);
  key[14] = static_cast<std::uint8_t>(address >> 8);
  key[15] = static_cast<std::uint8_t>(address);
  return key;
}

std::string ClientKeyText(const ClientKey& key) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsV4Mapped(key)) {
    inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, key.data(), text, sizeof text);
  }
  return text;
}

namespace {

std::size_t HashKey(const ClientKey& key) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, key.data(), 8);
  std::memcpy(&b, key.data() + 8, 8);
  // For IPv4 keys a is 0, and on a little-endian machine the address fills the upper half of b.
  // Multiplying carries bits only upwards, so without the shift the low bits, which pick the
  // shard, would be the same for every IPv4 address.
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^
                                  (b + (b >> 29)) * 0xBF58476D1CE4E5B9ull);
}

}  // namespace

std::size_t ClientTable::KeyHash::operator()(const ClientKey& key) const { return HashKey(key); }

std::size_t VisitorRegistry::KeyHash::operator()(const ClientKey& key) const {
  return HashKey(key);
}

VisitorRegistry::Holders VisitorRegistry::Hold(const ClientKey& key) {
  Shard& shard = shards_[HashKey(key) % kShards];
  std::lock_guard lock(shard.mutex);
  Holders& holders = shard.holders[key];
  if (!holders) holders = std::make_shared<std::atomic<std::uint32_t>>(0);
  holders->fetch_add(1, std::memory_order_relaxed);
  return holders;
}

void VisitorRegistry::Release(const ClientKey& key, const Holders& holders) {
  Shard& shard = shards_[HashKey(key) % kShards];
  std::lock_guard lock(shard.mutex);
  // The count drops and the entry goes under one lock; otherwise a Hold in between could take a
  // counter that is about to leave the map, and later holders would count on another.
  if (holders->fetch_sub(1, std::memory_order_relaxed) == 1) shard.holders.erase(key);
}

ClientTable::ClientTable(Clock clock, std::size_t capacity, Nanos expiry)
    : clock_(std::move(clock)),
      capacity_(capacity == 0 ? 1 : capacity),
      expiry_(expiry),
      overflow_(0, clock_()) {}

ClientTable::~ClientTable() = default;

ClientTable::Lease ClientTable::Acquire(const ClientKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      Expire();
      if (entries_.size() >= capacity_ && !idle_.empty()) {
        // The entry goes first, since the key passed is a reference into the list node that
        // pop_front destroys.
        entries_.erase(idle_.front());
        idle_.pop_front();
      }
      if (entries_.size() >= capacity_) return Lease(this, key, &overflow_, true);
    }
    Entry entry;
    if (registry_) {
      // Registering comes before counting, so this table is included: the second table to hold an
      // address divides by 2 at once, while the first follows at its next FollowHolders or
      // SetRate.
      entry.held = Held(registry_.get(), key);
      entry.divided_by = entry.held.count();
    }
    entry.bucket = std::make_unique<TokenBucket>(RateFor(key, entry.divided_by), clock_());
    it = entries_.emplace(key, std::move(entry)).first;
  } else if (it->second.users == 0) {
    idle_.erase(it->second.idle);
  }
  ++it->second.users;
  return Lease(this, key, it->second.bucket.get(), false);
}

void ClientTable::Release(const ClientKey& key, bool overflow) {
  // An address on the overflow bucket may have gained its own entry since, whose users must not be
  // lowered for this lease.
  if (overflow) return;
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.users == 0) return;
  if (--it->second.users == 0) {
    // Appending keeps the list ordered by idle_since, which lets Expire stop at the first entry
    // that is too young.
    it->second.idle = idle_.insert(idle_.end(), key);
    it->second.idle_since = clock_();
  }
}

void ClientTable::SetRate(std::uint32_t rate) {
  rate_ = rate;
  const Nanos now = clock_();
  for (auto& [key, entry] : entries_) {
    entry.divided_by = entry.held.count();
    entry.bucket->SetRate(RateFor(key, entry.divided_by), now);
  }
  overflow_.SetRate(rate, now);
}

void ClientTable::FollowHolders() {
  // With no limit the divisor has no effect, and SetRate reads the holders afresh when one comes.
  if (!registry_ || rate_ == 0) return;
  const Nanos now = clock_();
  for (auto& [key, entry] : entries_) {
    const std::uint32_t holders = entry.held.count();
    if (holders == entry.divided_by) continue;
    entry.divided_by = holders;
    entry.bucket->SetRate(RateFor(key, holders), now);
  }
}

// The cluster's part of the limit for this address, divided among the workers that hold it.
std::uint32_t ClientTable::RateFor(const ClientKey& key, std::uint32_t holders) const {
  if (rate_ == 0) return 0;
  const std::uint32_t mine = share_rate ? share_rate(key, rate_) : rate_;
  // The floor of 1 matters because 0 means no limit: 3 bytes per second among 8 holders would
  // round down to it.
  return std::max<std::uint32_t>(1, mine / std::max<std::uint32_t>(1, holders));
}

void ClientTable::ApplyShares() {
  const Nanos now = clock_();
  for (auto& [key, entry] : entries_) {
    // Keeps the divisor last applied, so a change of holders is still seen by FollowHolders.
    const std::uint32_t rate = RateFor(key, entry.divided_by);
    if (entry.bucket->rate() != rate) entry.bucket->SetRate(rate, now);
  }
}

void ClientTable::Expire() {
  const Nanos now = clock_();
  while (!idle_.empty()) {
    const auto it = entries_.find(idle_.front());
    if (now - it->second.idle_since < expiry_) break;
    entries_.erase(it);
    idle_.pop_front();
  }
}

ClientTable::Lease::Lease(Lease&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      key_(other.key_),
      bucket_(std::exchange(other.bucket_, nullptr)),
      overflow_(other.overflow_) {}

ClientTable::Lease& ClientTable::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease held so far must be given back before its key is overwritten, or its entry would
    // never become idle.
    Release();
    table_ = std::exchange(other.table_, nullptr);
    key_ = other.key_;
    bucket_ = std::exchange(other.bucket_, nullptr);
    overflow_ = other.overflow_;
  }
  return *this;
}

ClientTable::Lease::~Lease() { Release(); }

void ClientTable::Lease::Release() {
  if (table_ != nullptr) table_->Release(key_, overflow_);
  // A cleared table makes a second Release, such as the destructor's, do nothing.
  table_ = nullptr;
  bucket_ = nullptr;
}

}  // namespace quenlarbix::shaping
