// The proxy's own settings, read from quenlarbix.conf beside the program: one "key = value" per
// line, "#" starts a comment. A missing file means every default; a line that cannot be used is
// reported and leaves its key at the default. The keys are described in docs/quenlarbix.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  std::uint32_t max_header_bytes = 16384;
  std::size_t buffer_bytes = 131072;  // per connection, of the server's bytes for the client
  std::size_t max_connections = 10240;
  std::size_t max_client_limiters = 65536;
  std::chrono::milliseconds client_limiter_expiry{60'000};
  std::size_t upstream_idle_connections = 64;  // kept open per Web server address; 0: none
  std::chrono::milliseconds upstream_idle_timeout{30'000};
};

inline constexpr const char* kSettingsFileName = "quenlarbix.conf";

ProxySettings ParseProxySettings(std::string_view text, std::vector<std::string>* problems);
ProxySettings LoadProxySettings(const std::filesystem::path& file,
                                std::vector<std::string>* problems);
// quenlarbix.conf in the directory of the running program.
std::filesystem::path SettingsFileBesideProgram();

}  // namespace quenlarbix::shaping
