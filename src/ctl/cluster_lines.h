// The cluster that the running service shares its limits with, for status and stats: instances
// alive, and each one's share and rate of the busiest pools.
#pragma once

#include <iosfwd>
#include <optional>

#include "ctl/report.h"
#include "driver/driver_channel.h"
#include "driver/monitor_rows.h"

namespace tarnovelle::ctl {

// nullopt when the service is in no cluster, or is one that does not know the request.
std::optional<Json> ReadCluster(driver::DriverChannel& channel);
// Site pools are named by the rows of the monitor, as the statistics name them.
void PrintCluster(std::ostream& out, const Json& cluster, const driver::MonitorRows& rows);

}  // namespace tarnovelle::ctl
