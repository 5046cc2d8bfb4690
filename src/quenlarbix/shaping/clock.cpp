/*
 * Supplies the monotonic Clock, which changes to the system time never move.
 */
#include "quenlarbix/shaping/clock.h"

namespace quenlarbix::shaping {

Clock SteadyClock() {
  return [] {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  };
}

}  // namespace quenlarbix::shaping
