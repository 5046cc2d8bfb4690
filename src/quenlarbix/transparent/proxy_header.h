// The PROXY protocol's version 1 line, which tells a Web server that reads it who the client
// really was, now that the service is the server's peer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace quenlarbix::transparent {

// "PROXY TCP4 client server client-port server-port\r\n" (TCP6 for IPv6). IPv4-mapped IPv6 counts
// as IPv4; when only one side is IPv4 it is written IPv4-mapped, since both must be of one kind.
std::string ProxyHeaderV1(const boost::asio::ip::tcp::endpoint& client,
                          const boost::asio::ip::tcp::endpoint& server);

}  // namespace quenlarbix::transparent
