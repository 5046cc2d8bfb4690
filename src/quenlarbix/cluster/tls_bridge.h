// TLS to Redis for a hiredis that speaks only plain sockets: the service makes the TLS session
// itself, on its own event loop, verifies Redis's chain and name before a byte of a command goes
// out, and hands hiredis a Unix socket in a fresh directory that only this process's user may
// enter, bridged to that one session. Never a TCP port on loopback: another local user must not
// reach Redis through a session that this instance authenticated.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}
namespace quenlarbix::shaping {
struct ProxySettings;
}

namespace quenlarbix::cluster {

struct RedisTls {
  // Null: plain TCP. Holds the trusted CAs, and the client certificate with its key, read once.
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string server_name;  // what Redis's certificate must name: a DNS name or an IP address
  bool on() const { return context != nullptr; }
};

// The TLS that the settings' cluster_redis_ keys ask for, to Redis on `host`. False, with
// *problem, when it cannot work: a file that cannot be read or trusted, no certificate in the CA
// file, a key that is not the certificate's, or a TLS key set while cluster_redis_tls is off
// (which would send in the clear what was meant to be protected).
bool RedisTlsFrom(const shaping::ProxySettings& settings, const std::string& host, RedisTls* tls,
                  std::string* problem);

// One TLS session to Redis and the Unix socket that offers it to one hiredis connection. Bytes
// go both ways through bounded buffers; a close on either side closes the other.
class TlsBridge {
 public:
  // The Unix socket's `path`, once the session is verified; or an empty path and `why`.
  using Ready = std::function<void(const std::string& path, const std::string& why)>;

  // Connects to Redis at `endpoint` and makes the session; `ready` is called once, from the loop.
  static std::shared_ptr<TlsBridge> Open(boost::asio::io_context& io, const RedisTls& tls,
                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                         Ready ready);

  // hiredis is done with it: what hiredis wrote before it closed its end still goes to Redis,
  // then both close, at the latest after `linger`. `ready` is not called after this.
  virtual void Finish(std::chrono::milliseconds linger) = 0;
  virtual ~TlsBridge() = default;
};

}  // namespace quenlarbix::cluster
