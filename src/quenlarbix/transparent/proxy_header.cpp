/*
 * Builds the line from two endpoints: both addresses are unmapped first, then the pair decides the
 * family, and a mixed pair is brought to IPv6.
 */
#include "quenlarbix/transparent/proxy_header.h"

#include "quenlarbix/transparent/original_destination.h"

namespace quenlarbix::transparent {

namespace asio = boost::asio;

namespace {

// Without a scope: "%eth0" has no place in the line.
asio::ip::address AsV6(const asio::ip::address& address) {
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes());
  return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
}

}  // namespace

std::string ProxyHeaderV1(const asio::ip::tcp::endpoint& client,
                          const asio::ip::tcp::endpoint& server) {
  asio::ip::address from = Unmapped(client.address());
  asio::ip::address to = Unmapped(server.address());
  const bool v4 = from.is_v4() && to.is_v4();
  // With a mapped client and a native IPv6 server, Unmapped makes the client IPv4, v4 is false,
  // and AsV6 maps it back, so the line says TCP6.
  if (!v4) {
    from = AsV6(from);
    to = AsV6(to);
  }
  return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + from.to_string() + " " +
         to.to_string() + " " + std::to_string(client.port()) + " " +
         std::to_string(server.port()) + "\r\n";
}

}  // namespace quenlarbix::transparent
