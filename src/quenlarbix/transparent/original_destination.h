// Where a redirected connection was headed before the firewall sent it to us.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace quenlarbix::transparent {

// IPv4-mapped IPv6 as the IPv4 address it maps; anything else as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The destination conntrack recorded for the connected socket `fd` (IPv4 or IPv6); nullopt when
// the kernel knows none.
std::optional<boost::asio::ip::tcp::endpoint> OriginalDestination(int fd);

}  // namespace quenlarbix::transparent
