// How the instances of a cluster split one limit, and what each of them tells the others about
// the pools it uses. Pure logic: every instance runs the same split over the same claims, so they
// agree without talking to each other beyond Redis.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlarbix/shaping/limit_split.h"

namespace quenlarbix::cluster {

// What one instance did with one pool over the last period.
using Demand = shaping::Demand;

// One instance's claim as stored in Redis.
struct Claim {
  std::uint64_t config_hash = 0;
  std::vector<Demand> demands;  // pools it uses only
};

// Pools a claim may name: sites, content-type rows, unknown hosts, large files.
inline constexpr std::size_t kMaxPools = 122;

std::string EncodeClaim(const Claim& claim);
// nullopt for text that is not a claim (another version, damage).
std::optional<Claim> DecodeClaim(std::string_view text);

// Splits `limit` among the instances whose demands for one pool are given (one entry each;
// an instance that does not use the pool has a default Demand). Returns each one's part as a
// fraction; the parts add up to 1, so the cluster never holds more than the limit:
// - an idle instance keeps a small floor, so that its first bytes need not wait for Redis;
// - one that sends less than its part may have a quarter more than it sends;
// - the saturated ones share the rest by their flows, as one machine would share it among them.
// With nobody saturated the rest goes to all in equal parts.
// Of the limit, all floors of idle instances together keep 2 %.
std::vector<double> SplitLimit(std::span<const Demand> demands, std::uint32_t limit);

// FNV-1a, for comparing configuration blocks across instances.
std::uint64_t HashBytes(const void* data, std::size_t size);

}  // namespace quenlarbix::cluster
