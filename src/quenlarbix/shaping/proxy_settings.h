// The proxy's own settings, read from quenlarbix.conf: one "key = value" per line, "#" starts a
// comment. A missing file means every default; a line that cannot be used is reported and leaves
// its key at the default. The keys are described in docs/quenlarbix.md and quenlarbix.conf(5).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlarbix::shaping {

// proxy: visitors come to listen_port. transparent: visitors keep using the Web server's port and
// the service's own firewall table sends them to listen_port.
enum class ShapingMode { kProxy, kTransparent };

struct ProxySettings {
  ShapingMode mode = ShapingMode::kProxy;
  std::string listen_address;  // empty: every address, IPv6 and IPv4
  std::uint16_t listen_port = 8000;  // 0 picks a free port (tests)
  std::string upstream_host = "127.0.0.1";
  bool forwarded_for = true;
  bool proxy_protocol = false;  // a PROXY protocol v1 line before the client's bytes
  std::uint32_t redirect_mark = 0x7162;  // marks the service's own upstream sockets (transparent)
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds response_timeout{60'000};        // the upstream's first byte
  std::chrono::milliseconds response_stall_timeout{60'000};  // between a response's bytes
  std::chrono::milliseconds body_timeout{60'000};            // between a request body's bytes
  std::chrono::milliseconds send_timeout{60'000};            // a write to a client that stalls
  std::chrono::milliseconds tunnel_timeout{3'600'000};       // a tunnel silent both ways
  std::uint32_t max_header_bytes = 16384;
  std::size_t buffer_bytes = 131072;  // per connection, of the server's bytes for the client
  std::size_t max_connections = 10240;
  std::size_t max_client_limiters = 65536;
  std::chrono::milliseconds client_limiter_expiry{60'000};
  std::chrono::milliseconds log_interval{60'000};  // of the log's summary of failed exchanges
  // Limits shared with the other instances of a cluster through Redis (docs/cluster.md); without
  // cluster_redis this instance shapes alone.
  std::string cluster_redis;  // host:port
  std::string cluster_redis_password_file;
  std::string cluster_name = "quenlarbix";
  std::string instance_name;  // empty: the host name
  // TLS to cluster_redis: Redis's chain and name are verified before the first byte of a command.
  struct RedisTls {
    bool on = false;
    std::string ca_file;      // empty: the system store, /etc/ssl/certs
    std::string server_name;  // empty: the host of cluster_redis
    std::string cert_file;    // a client certificate, with its key, for a Redis that asks for one
    std::string key_file;
    bool operator==(const RedisTls&) const = default;
  } cluster_redis_tls;
  // The admin listener (status page, metrics): "address:port" ("[v6]:port"); empty turns it off.
  std::string admin_listen = "127.0.0.1:8001";
  // "user:password" in a file only root (or the service's own user) can read; needed by an
  // admin_listen that is not a loopback address.
  std::string admin_credentials;
  std::size_t upstream_idle_connections = 64;  // kept open per Web server address; 0: none
  std::chrono::milliseconds upstream_idle_timeout{30'000};
  // Event loops, each on a thread of its own; 0 ("auto"): one per CPU the process may run on.
  std::uint32_t workers = 0;

  bool operator==(const ProxySettings&) const = default;
};

// "address:port" or "[v6 address]:port", as admin_listen takes it.
struct HostPort {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view text);

inline constexpr std::uint32_t kMaxWorkers = 256;
// The CPUs this process may run on (its affinity mask), at least 1 and at most kMaxWorkers.
std::uint32_t AvailableCpus();
// The workers the settings ask for, with "auto" turned into AvailableCpus().
std::uint32_t WorkerCount(const ProxySettings& settings);

inline constexpr const char* kSettingsFileName = "quenlarbix.conf";

ProxySettings ParseProxySettings(std::string_view text, std::vector<std::string>* problems);
// Each problem is "line N: what", or "cannot read it: why" for a file that is there and cannot be
// read (and for a missing one when must_exist).
ProxySettings LoadProxySettings(const std::filesystem::path& file,
                                std::vector<std::string>* problems, bool must_exist = false);
// Where quenlarbix.conf is when no --config names it, by the rule of the other settings files: in
// the program's own directory (a build tree), else /etc/tarnovelle/ for root and the user's
// configuration directory for others.
std::filesystem::path DefaultSettingsFile();

}  // namespace quenlarbix::shaping
