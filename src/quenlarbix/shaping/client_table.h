// One per-address bucket for each client address that has a connection, kept a while after its
// last connection ends so that reconnecting does not buy a fresh burst. The table is bounded: when
// it is full the address idle longest goes first, and only when every address still has a
// connection do newcomers share one overflow bucket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/token_bucket.h"

namespace quenlarbix::shaping {

// A client address in IPv6 form; an IPv4 address is stored as ::ffff:a.b.c.d, so that the
// IPv4-mapped form of an address and the address itself are one client.
using ClientKey = std::array<std::uint8_t, 16>;

ClientKey ClientKeyFromV4(std::uint32_t host_order_address);
// Textual form of a key: dotted quad for IPv4 (mapped or not), RFC 5952 text otherwise.
std::string ClientKeyText(const ClientKey& key);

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
  struct Entry {
    std::unique_ptr<TokenBucket> bucket;
    std::size_t users = 0;
    std::list<ClientKey>::iterator idle;  // valid while users == 0
    Nanos idle_since{0};
  };

  void Release(const ClientKey& key, bool overflow);
  std::uint32_t RateFor(const ClientKey& key) const;

  Clock clock_;
  std::size_t capacity_;
  Nanos expiry_;
  std::uint32_t rate_ = 0;
  std::unordered_map<ClientKey, Entry, KeyHash> entries_;
  std::list<ClientKey> idle_;  // longest idle first
  TokenBucket overflow_;
};

}  // namespace quenlarbix::shaping
