/*
 * Asks conntrack, through the socket, where a connection was headed before a redirect rewrote its
 * destination. It tries the IPv4 question first and the IPv6 one after it; Unmapped lets callers
 * compare the IPv4 answer with the mapped addresses that a dual-stack socket reports.
 */
#include "quenlarbix/transparent/original_destination.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quenlarbix::transparent {

namespace asio = boost::asio;

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<asio::ip::tcp::endpoint> OriginalDestination(int fd) {
  // An IPv4 visitor on the dual-stack listener is an IPv4 connection to conntrack.
  sockaddr_in v4{};
  socklen_t length = sizeof v4;
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &v4, &length) == 0 && v4.sin_family == AF_INET) {
    // Boost's address_v4 takes its number in host order, hence ntohl; the IPv6 bytes below are
    // copied as they are.
    return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(v4.sin_addr.s_addr)),
                                   ntohs(v4.sin_port));
  }
  sockaddr_in6 v6{};
  // getsockopt overwrites the length, so it is set anew for the larger structure.
  length = sizeof v6;
  if (getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &v6, &length) == 0 &&
      v6.sin6_family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, v6.sin6_scope_id),
                                   ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

}  // namespace quenlarbix::transparent
