// One per-address bucket for each client address that has a connection, kept a while after its
// last connection ends so that reconnecting does not buy a fresh burst. The table is bounded: when
// it is full the address idle longest goes first, and only when every address still has a
// connection do newcomers share one overflow bucket.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/token_bucket.h"

namespace quenlarbix::shaping {

// A client address in IPv6 form; an IPv4 address is stored as ::ffff:a.b.c.d, so that the
// IPv4-mapped form of an address and the address itself are one client.
using ClientKey = std::array<std::uint8_t, 16>;

ClientKey ClientKeyFromV4(std::uint32_t host_order_address);
// Textual form of a key: dotted quad for IPv4 (mapped or not), RFC 5952 text otherwise.
std::string ClientKeyText(const ClientKey& key);

// How many workers' tables hold each address, shared by the tables of one engine's workers. An
// address's connections normally sit on one worker (the acceptor picks it by address while a cap
// is in force), but those opened before the cap came may sit on several: each of those tables then
// gives the address the cap divided by the tables that hold it, so that together they hold the cap.
class VisitorRegistry {
 public:
  using Holders = std::shared_ptr<std::atomic<std::uint32_t>>;
  Holders Hold(const ClientKey& key);
  void Release(const ClientKey& key, const Holders& holders);

 private:
  struct KeyHash {
    std::size_t operator()(const ClientKey& key) const;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<ClientKey, Holders, KeyHash> holders;
  };
  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

class ClientTable {
 public:
  ClientTable(Clock clock, std::size_t capacity, Nanos expiry);
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // Holds an address's bucket for as long as one connection lives.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    TokenBucket* bucket() const { return bucket_; }

   private:
    friend class ClientTable;
    Lease(ClientTable* table, const ClientKey& key, TokenBucket* bucket, bool overflow)
        : table_(table), key_(key), bucket_(bucket), overflow_(overflow) {}
    void Release();
    ClientTable* table_ = nullptr;
    ClientKey key_{};
    TokenBucket* bucket_ = nullptr;
    bool overflow_ = false;
  };

  Lease Acquire(const ClientKey& key);
  // The per-address limit in bytes per second, 0 for none; applies to every bucket at once.
  void SetRate(std::uint32_t rate);
  // Forgets the addresses that have had no connection for the expiry time.
  void Expire();

  std::size_t size() const { return entries_.size(); }
  // Each address kept, with its open connections (0 while it waits to expire).
  template <class F>
  void ForEachAddress(F&& f) const {
    for (const auto& [key, entry] : entries_) f(key, entry.users);
  }
  std::size_t capacity() const { return capacity_; }

  // Shares the count of holders with the other workers' tables; call before the first Acquire.
  void ShareWith(std::shared_ptr<VisitorRegistry> registry) { registry_ = std::move(registry); }
  // Sets each bucket again whose address is held by more (or fewer) tables than when it was set.
  void FollowHolders();

  // Cluster hook: turns the per-address limit into this instance's part of it for one address
  // that other instances serve too (never 0 for a limit above 0). ApplyShares sets every kept
  // bucket's rate again after the parts changed.
  std::function<std::uint32_t(const ClientKey& key, std::uint32_t limit)> share_rate;
  void ApplyShares();
  // Each address kept, with its bucket: what it let pass tells the cluster who is active.
  template <class F>
  void ForEachBucket(F&& f) const {
    for (const auto& [key, entry] : entries_) f(key, *entry.bucket);
  }

 private:
  struct KeyHash {
    std::size_t operator()(const ClientKey& key) const;
  };
  // An entry's place in the registry, given back when the entry goes.
  class Held {
   public:
    Held() = default;
    Held(VisitorRegistry* registry, const ClientKey& key)
        : registry_(registry), key_(key), holders_(registry->Hold(key)) {}
    Held(Held&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          key_(other.key_),
          holders_(std::move(other.holders_)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        if (registry_ != nullptr) registry_->Release(key_, holders_);
        registry_ = std::exchange(other.registry_, nullptr);
        key_ = other.key_;
        holders_ = std::move(other.holders_);
      }
      return *this;
    }
    ~Held() {
      if (registry_ != nullptr) registry_->Release(key_, holders_);
    }
    std::uint32_t count() const { return holders_ ? std::max<std::uint32_t>(1, *holders_) : 1; }

   private:
    VisitorRegistry* registry_ = nullptr;
    ClientKey key_{};
    VisitorRegistry::Holders holders_;
  };
  struct Entry {
    std::unique_ptr<TokenBucket> bucket;
    std::size_t users = 0;
    std::list<ClientKey>::iterator idle;  // valid while users == 0
    Nanos idle_since{0};
    Held held;
    std::uint32_t divided_by = 1;  // the holders when the bucket's rate was set
  };

  void Release(const ClientKey& key, bool overflow);
  std::uint32_t RateFor(const ClientKey& key, std::uint32_t holders) const;

  Clock clock_;
  std::size_t capacity_;
  Nanos expiry_;
  std::uint32_t rate_ = 0;
  // Before the entries, which give their places back to it as they go.
  std::shared_ptr<VisitorRegistry> registry_;
  std::unordered_map<ClientKey, Entry, KeyHash> entries_;
  std::list<ClientKey> idle_;  // longest idle first
  TokenBucket overflow_;
};

}  // namespace quenlarbix::shaping
