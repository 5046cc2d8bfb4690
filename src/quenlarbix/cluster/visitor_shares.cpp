/*
 * Finds which visitor addresses were active on a core, turns them into a list that instances can
 * compare, and applies the resulting parts to a core. Collect's entries go through VisitorList,
 * which yields the sorted unique hashes that EncodeVisitors writes and SplitVisitors merges with
 * decoded lists. The split then reaches a core through AttachVisitorParts. HashVisitor ties the
 * two ends together: the hook looks an address up by the same hash that the lists carry.
 */
#include "quenlarbix/cluster/visitor_shares.h"

#include <algorithm>
#include <cstring>

#include "quenlarbix/cluster/share_plan.h"
#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::cluster {

VisitorHash HashVisitor(const shaping::ClientKey& key) {
  // FNV-1a spreads 16 bytes badly over the high bits; the finaliser of splitmix64 mixes them.
  std::uint64_t h = HashBytes(key.data(), key.size());
  // Each step can be undone, so the mixing adds no collisions to those of the 64-bit hash before
  // it.
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

std::string EncodeVisitors(std::span<const VisitorHash> sorted) {
  std::string out(sorted.size() * 8, '\0');
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Shifting instead of copying memory fixes the byte order on any machine: 0x0102 becomes 02 01
    // and six zero bytes.
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>(sorted[i] >> (8 * b));
  }
  return out;
}

std::optional<std::vector<VisitorHash>> DecodeVisitors(std::string_view bytes) {
  if (bytes.size() % 8 != 0 || bytes.size() > kMaxVisitors * 8) return std::nullopt;
  std::vector<VisitorHash> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    VisitorHash h = 0;
    for (int b = 0; b < 8; ++b) {
      // Without the unsigned cast a byte of 0x80 or more could be sign-extended and set all the
      // higher bits of the hash.
      h |= VisitorHash{static_cast<unsigned char>(bytes[i * 8 + b])} << (8 * b);
    }
    // The merge in SplitVisitors needs the order; a list out of it was not written by us.
    if (i > 0 && h <= out[i - 1]) return std::nullopt;
    out[i] = h;
  }
  return out;
}

VisitorSplit SplitVisitors(std::span<const VisitorHash> own,
                           std::span<const std::vector<VisitorHash>> others) {
  // Starts at 1 for this instance itself. With own {3, 7, 9} and others {7, 9} and {9} the counts
  // end as 1, 2, 3, and the split holds 7 with 2 and 9 with 3.
  std::vector<std::uint32_t> count(own.size(), 1);
  for (const std::vector<VisitorHash>& list : others) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < own.size() && j < list.size()) {
      if (own[i] < list[j]) {
        ++i;
      } else if (list[j] < own[i]) {
        ++j;
      } else {
        ++count[i++];
        ++j;
      }
    }
  }
  VisitorSplit split;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (count[i] > 1) split.emplace(own[i], count[i]);
  }
  return split;
}

std::uint32_t VisitorPart(std::uint32_t limit, std::uint32_t instances) {
  if (instances <= 1 || limit == 0) return limit;
  // Division rounds down, so a limit of 10 over 3 instances gives 3 to each and leaves 1 unused.
  return std::max<std::uint32_t>(1, limit / instances);
}

void CoreVisitors::Collect(const shaping::ShapingCore& core, std::vector<ActiveVisitor>& out) {
  // Updated in place: with thousands of addresses a map made afresh each period would cost the
  // event loop more than everything else here.
  ++generation_;
  std::size_t seen = 0;
  core.clients().ForEachBucket([&](const shaping::ClientKey& key, const shaping::TokenBucket& b) {
    const std::uint64_t passed = b.passed();
    auto [it, fresh] = passed_.try_emplace(key, Seen{0, generation_});
    // A bucket made afresh for a returning address starts again from 0.
    const std::uint64_t before = fresh || it->second.passed > passed ? 0 : it->second.passed;
    it->second = Seen{passed, generation_};
    ++seen;
    // An address with a queued flow is listed even with 0 bytes sent, so one that is only waiting
    // still counts as served here.
    if (passed != before || core.limiter().queued_on(b) > 0) {
      out.push_back(ActiveVisitor{HashVisitor(key), passed - before});
    }
  });
  // Each address found was stamped with this generation, so equal counts mean that no stored entry
  // is stale and the sweep can be skipped.
  if (seen == passed_.size()) return;
  std::erase_if(passed_, [&](const auto& entry) { return entry.second.generation != generation_; });
}

std::vector<VisitorHash> VisitorList(std::vector<ActiveVisitor> active) {
  std::sort(active.begin(), active.end(),
            [](const ActiveVisitor& a, const ActiveVisitor& b) { return a.hash < b.hash; });
  // Merges equal hashes in place, adding their bytes. `n` never passes the entry being read, so
  // nothing is overwritten before it is used.
  std::size_t n = 0;
  for (const ActiveVisitor& v : active) {
    if (n > 0 && active[n - 1].hash == v.hash) {
      active[n - 1].bytes += v.bytes;
    } else {
      active[n++] = v;
    }
  }
  active.resize(n);
  if (active.size() > kMaxVisitors) {
    // Moves the busiest entries to the front without ordering them, so the sort by hash has to be
    // repeated after the cut.
    std::nth_element(
        active.begin(), active.begin() + kMaxVisitors, active.end(),
        [](const ActiveVisitor& a, const ActiveVisitor& b) { return a.bytes > b.bytes; });
    active.resize(kMaxVisitors);
    std::sort(active.begin(), active.end(),
              [](const ActiveVisitor& a, const ActiveVisitor& b) { return a.hash < b.hash; });
  }
  std::vector<VisitorHash> list;
  list.reserve(active.size());
  for (const ActiveVisitor& v : active) list.push_back(v.hash);
  return list;
}

void AttachVisitorParts(shaping::ShapingCore& core, std::shared_ptr<const VisitorSplit> split) {
  shaping::ClientTable& clients = core.clients();
  if (split == nullptr || split->empty()) {
    // No hook was set and none is wanted, so the rates need no new pass.
    if (!clients.share_rate) return;
    clients.share_rate = nullptr;
  } else {
    // The hook holds its own copy of the split: a core on another thread never sees it change.
    clients.share_rate = [split = std::move(split)](const shaping::ClientKey& key,
                                                    std::uint32_t limit) {
      const auto it = split->find(HashVisitor(key));
      return it == split->end() ? limit : VisitorPart(limit, it->second);
    };
  }
  clients.ApplyShares();
}

}  // namespace quenlarbix::cluster
