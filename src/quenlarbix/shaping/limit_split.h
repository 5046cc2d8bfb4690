// How one limit is split among the parts that send under it (the instances of a cluster, the
// workers of one instance) by what each did with it over the last period.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quenlarbix::shaping {

// What one sharer did with one pool over the last period.
struct Demand {
  std::uint32_t pool = 0;
  std::uint32_t rate = 0;   // bytes per second it sent
  std::uint32_t flows = 0;  // flows waiting on the pool's bucket, in hundredths (a mean)
  bool saturated = false;   // it sent about all its part allowed and wanted more
};

// Splits `limit` among the sharers whose demands for one pool are given (one entry each; one that
// does not use the pool has a default Demand). Returns each one's part as a fraction; the parts
// add up to 1, so together they never hold more than the limit:
// - an idle sharer keeps a small floor (all floors together `floor_part` of the limit), so that its
//   first bytes need not wait for the next split;
// - one that sends less than its part may have a quarter more than it sends;
// - the saturated ones share the rest by their flows, as one sharer would share it among them.
// With nobody saturated the rest goes to all in equal parts, or with kToTheBusy to those that
// sent or had flows waiting (all when none did): for sharers whose split comes so soon after a
// new demand that an idle one needs no headroom, and whose readings of a low rate come in
// kilobyte steps, so that one that waits all along may read as sending less than its part.
enum class Rest { kToEveryone, kToTheBusy };
std::vector<double> SplitLimit(std::span<const Demand> demands, std::uint32_t limit,
                               double floor_part, Rest rest_to = Rest::kToEveryone);

}  // namespace quenlarbix::shaping
