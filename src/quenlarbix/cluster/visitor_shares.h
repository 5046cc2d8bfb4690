// The per-visitor-address limit across a cluster. Each instance publishes, beside its claim, the
// hashed addresses that were active on it over the last period; an address that k live instances
// list gets a k-th of the limit at each of them, and one that only this instance serves keeps
// the whole limit. Everything that reads or changes a shaping core is in CoreVisitors::Collect
// and AttachVisitorParts, so that a service with several cores runs them once per core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quenlarbix/shaping/client_table.h"

namespace quenlarbix::shaping {
class ShapingCore;
}

namespace quenlarbix::cluster {

// The same on every instance and every machine (no std::hash): the lists are compared by it.
using VisitorHash = std::uint64_t;
VisitorHash HashVisitor(const shaping::ClientKey& key);

// The most addresses one list holds (128 KB): beyond it only the busiest are listed, and the
// others keep the whole limit at each instance, as without a cluster.
inline constexpr std::size_t kMaxVisitors = 16384;

// Sorted unique hashes, 8 bytes each (little-endian).
std::string EncodeVisitors(std::span<const VisitorHash> sorted);
// nullopt for what no instance writes: a size that is no multiple of 8 or over the bound, or
// hashes out of order.
std::optional<std::vector<VisitorHash>> DecodeVisitors(std::string_view bytes);

// For each address of `own` that at least one of `others` lists too: how many instances serve it,
// this one included. All lists sorted.
using VisitorSplit = std::unordered_map<VisitorHash, std::uint32_t>;
VisitorSplit SplitVisitors(std::span<const VisitorHash> own,
                           std::span<const std::vector<VisitorHash>> others);

// One instance's part of the per-address `limit` for an address that `instances` serve at once:
// the parts never add up to more than the limit, and none is 0.
std::uint32_t VisitorPart(std::uint32_t limit, std::uint32_t instances);

struct ActiveVisitor {
  VisitorHash hash;
  std::uint64_t bytes;  // sent over the period
};

// What one core's client table did since the last look: the addresses that sent bytes or had a
// flow waiting on their bucket.
class CoreVisitors {
 public:
  void Collect(const shaping::ShapingCore& core, std::vector<ActiveVisitor>& out);

 private:
  struct KeyHash {
    std::size_t operator()(const shaping::ClientKey& key) const {
      return static_cast<std::size_t>(HashVisitor(key));
    }
  };
  struct Seen {
    std::uint64_t passed;
    std::uint64_t generation;  // of the latest look that found the address
  };
  std::unordered_map<shaping::ClientKey, Seen, KeyHash> passed_;
  std::uint64_t generation_ = 0;
};

// The busiest kMaxVisitors of `active` (several cores may name one address), sorted by hash.
std::vector<VisitorHash> VisitorList(std::vector<ActiveVisitor> active);

// Sets `core`'s per-address rates from `split`; null gives every address the whole limit again.
void AttachVisitorParts(shaping::ShapingCore& core, std::shared_ptr<const VisitorSplit> split);

}  // namespace quenlarbix::cluster
