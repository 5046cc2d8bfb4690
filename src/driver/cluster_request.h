// The service's own request beside the five of the driver contract: what the cluster that shares
// its limits through Redis looks like from this instance. The answer is JSON text (its fields are
// in docs/cluster.md); an empty answer means the service is in no cluster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/driver_contract.h"

namespace tarnovelle::driver {

inline constexpr std::uint32_t DriverReadCluster = ControlCode(0x840, kAccessAny);
static_assert(DriverReadCluster == 0x43222100);

// The answer never needs more; the device's payload cap is 64 KiB.
inline constexpr std::size_t kClusterReportSize = 60 * 1024;

}  // namespace tarnovelle::driver
