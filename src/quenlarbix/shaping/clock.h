// Time as the shaping parts see it: a monotonic count of nanoseconds that tests can drive by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quenlarbix::shaping {

using Nanos = std::chrono::nanoseconds;
using Clock = std::function<Nanos()>;

// steady_clock since an arbitrary origin.
Clock SteadyClock();

}  // namespace quenlarbix::shaping
