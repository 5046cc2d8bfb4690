// Where a redirected connection was headed before the firewall sent it to us.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>

namespace quenlarbix::transparent {

// The destination conntrack recorded for the connection (IPv4 or IPv6); nullopt when the kernel
// knows none.
std::optional<boost::asio::ip::tcp::endpoint> OriginalDestination(
    const boost::asio::ip::tcp::socket& socket);

}  // namespace quenlarbix::transparent
