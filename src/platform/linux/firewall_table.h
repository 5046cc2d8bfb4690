// Whether the shaping service's firewall table is in the kernel, asked of the kernel itself: the
// table belongs to the service's process and goes with it, so no file could tell it better.
#pragma once

namespace tarnovelle::platform {

// 1 when the table is there, 0 when it is not, -1 when this process cannot ask (not root, or no
// nftables in the kernel).
int ServiceFirewallTableInstalled();

}  // namespace tarnovelle::platform
