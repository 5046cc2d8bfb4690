// The nftables text of the service's own table: one table, two nat chains, one redirect rule in
// each. Nothing else of the machine's firewall is named.
#pragma once

#include <cstdint>
#include <string>

#include "driver/device_protocol.h"

namespace quenlarbix::transparent {

inline constexpr const char* kTableFamily = protocol::kFirewallTableFamily;
inline constexpr const char* kTableName = protocol::kFirewallTableName;

struct Redirect {
  std::uint16_t server_port = 0;  // visitors' port; 0: no redirect yet
  std::uint16_t listen_port = 0;  // the service's own listener
  std::uint32_t mark = 0;         // the service's upstream sockets carry it and pass unredirected
};

// Creates the table, owned by the netlink socket that runs it, so the kernel drops it when that
// socket closes, with the process or not. The chains start empty.
std::string CreateTableText();
// Puts the redirect in place of whatever redirect the chains held, in one transaction.
std::string ReplaceRedirectText(const Redirect& redirect);
std::string DeleteTableText();
std::string ListTableText();

}  // namespace quenlarbix::transparent
