/*
 * Turns the text of a settings file into a ProxySettings value, starting from the defaults and
 * overwriting fields as lines pass their checks. Loading reads the whole file and gives it to the
 * parser, which cuts it into lines, looks the key up in a table of setters and hands that setter
 * the trimmed value. A setter that returns false yields a problem with the line number and parsing
 * goes on, so one pass reports all bad lines. Relations between two fields are settled after the
 * last line.
 */
#include "quenlarbix/shaping/proxy_settings.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/linux/install_paths.h"

namespace quenlarbix::shaping {

namespace {

// Returns a view into the same text, empty if there is nothing but blanks. Taking '\r' for a blank
// lets files with CRLF line ends parse like others.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text has to be one decimal number: from_chars skips no blanks and takes no sign, so
// "", "+5" and "80x" all fail. `out` is written only on success, which is what leaves a setting as
// it was after a bad value.
bool ParseUnsigned(std::string_view text, std::uint64_t low, std::uint64_t high,
                   std::uint64_t& out) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Seconds, with a fraction if wanted: "10", "0.25".
bool ParseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Written as !(seconds > 0) so that "nan", which from_chars accepts, fails too; the upper bound
  // of 365 days stops "inf" and keeps the cast below in range.
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > 86400.0 * 365) {
    return false;
  }
  // Rounded up so that a small positive time does not become zero: "0.25" gives 250 ms and
  // "0.0001" gives 1 ms.
  out = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
  return true;
}

// The words are matched exactly, in lower case; "On" is refused.
bool ParseSwitch(std::string_view text, bool& out) {
  if (text == "on" || text == "yes" || text == "true" || text == "1") {
    out = true;
  } else if (text == "off" || text == "no" || text == "false" || text == "0") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::uint32_t AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails, for one, where the kernel's CPU mask is larger than cpu_set_t; one worker is then the
  // fallback.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return static_cast<std::uint32_t>(std::clamp<int>(count, 1, static_cast<int>(kMaxWorkers)));
}

std::uint32_t WorkerCount(const ProxySettings& settings) {
  return settings.workers == 0 ? AvailableCpus() : settings.workers;
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8001" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6, "8001".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    // More than one colon without brackets is refused, since in "::1:8001" the last group could be
    // part of the address or a port.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint64_t number = 0;
  if (host.empty() || !ParseUnsigned(port, 0, 65535, number)) return std::nullopt;
  boost::system::error_code ec;
  // Takes literal addresses only, so a host name such as "localhost" gives nullopt and no lookup
  // is made.
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return HostPort{address, static_cast<std::uint16_t>(number)};
}

ProxySettings ParseProxySettings(std::string_view text, std::vector<std::string>* problems) {
  ProxySettings s;
  using Setter = std::function<bool(std::string_view)>;
  // Makes a setter for an integer field of any width. The setter keeps a reference to the field,
  // so it must not outlive `s`, and `high` has to fit the field's type, or the cast would cut the
  // value off.
  const auto number = [](auto& field, std::uint64_t low, std::uint64_t high) {
    return [&field, low, high](std::string_view v) {
      std::uint64_t value = 0;
      if (!ParseUnsigned(v, low, high, value)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(value);
      return true;
    };
  };
  // A file name, taken as written; no value: none.
  const auto file = [](std::string& field) {
    return [&field](std::string_view v) {
      field = std::string(v);
      return true;
    };
  };
  const auto seconds = [](std::chrono::milliseconds& field) {
    return [&field](std::string_view v) { return ParseSeconds(v, field); };
  };
  // Names that go into Redis keys and the cluster's logs: printable, no blanks, no braces (the
  // braces of a Redis Cluster hash tag).
  // No value: the default (for instance_name, the host name).
  const auto cluster_word = [](std::string& field, bool may_be_empty) {
    return [&field, may_be_empty](std::string_view v) {
      if ((v.empty() && !may_be_empty) || v.size() > 64) return false;
      for (const char c : v) {
        // Where char is signed, bytes from 0x80 up are negative and are refused by the first test
        // as well.
        if (c <= ' ' || c == 0x7f || c == '{' || c == '}') return false;
      }
      field = std::string(v);
      return true;
    };
  };
  // Every setter refers to `s` or one of its fields, so the table is built anew for each call. A
  // key given twice is set twice, and the later good value wins.
  const std::map<std::string_view, Setter> keys = {
      {"mode",
       [&](std::string_view v) {
         if (v == "proxy") {
           s.mode = ShapingMode::kProxy;
         } else if (v == "transparent") {
           s.mode = ShapingMode::kTransparent;
         } else {
           return false;
         }
         return true;
       }},
      {"proxy_protocol", [&](std::string_view v) { return ParseSwitch(v, s.proxy_protocol); }},
      {"redirect_mark",
       [&](std::string_view v) {
         // Decimal or 0x-hex; 0 would match every unmarked socket.
         std::uint64_t value = 0;
         // from_chars does not take the "0x" itself, so it is cut off first: "0x7162" is read as
         // "7162" in base 16, which is 29026. A bare "0x" leaves no digits and is refused.
         const bool hex = v.starts_with("0x") || v.starts_with("0X");
         const std::string_view digits = hex ? v.substr(2) : v;
         const auto [end, ec] =
             std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
         if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
             value == 0 || value > 0xffffffffu) {
           return false;
         }
         s.redirect_mark = static_cast<std::uint32_t>(value);
         return true;
       }},
      {"listen_address",
       [&](std::string_view v) {
         // An address, not a name: the listener binds it as written, before any resolver runs.
         // One that is no address is kept all the same, so that the listener refuses it rather
         // than fall back to every address, which the administrator meant to narrow.
         boost::system::error_code ec;
         // Called for its error alone. "*" and no value skip the check, as both are stored as the
         // empty string that stands for every address.
         if (v != "*" && !v.empty()) boost::asio::ip::make_address(std::string(v), ec);
         s.listen_address = v == "*" ? "" : std::string(v);
         return !ec;
       }},
      {"listen_port", number(s.listen_port, 0, 65535)},
      {"upstream_host",
       [&](std::string_view v) {
         if (v.empty()) return false;
         s.upstream_host = std::string(v);
         return true;
       }},
      {"forwarded_for", [&](std::string_view v) { return ParseSwitch(v, s.forwarded_for); }},
      {"header_timeout", seconds(s.header_timeout)},
      {"idle_timeout", seconds(s.idle_timeout)},
      {"connect_timeout", seconds(s.connect_timeout)},
      {"response_timeout", seconds(s.response_timeout)},
      {"response_stall_timeout", seconds(s.response_stall_timeout)},
      {"body_timeout", seconds(s.body_timeout)},
      {"send_timeout", seconds(s.send_timeout)},
      {"tunnel_timeout", seconds(s.tunnel_timeout)},
      {"max_header_bytes", number(s.max_header_bytes, 1024, 1 << 20)},
      {"buffer_bytes", number(s.buffer_bytes, 4096, 16 << 20)},
      {"max_connections", number(s.max_connections, 1, 1'000'000)},
      {"max_client_limiters", number(s.max_client_limiters, 1, 10'000'000)},
      {"client_limiter_expiry", seconds(s.client_limiter_expiry)},
      {"log_interval", seconds(s.log_interval)},
      {"cluster_redis",
       [&](std::string_view v) {
         // host:port or [IPv6 address]:port; no value: no cluster
         s.cluster_redis.clear();
         // The field has been cleared by now, so an empty or bad value after an earlier good line
         // ends with no cluster, not with the earlier address.
         if (v.empty()) return true;
         // The last colon, because an IPv6 host has colons of its own: in "[::1]:6379" it is at 5
         // and the port is "6379". Port 0 is refused, unlike in admin_listen, since this one is
         // connected to.
         const auto colon = v.rfind(':');
         std::uint64_t port = 0;
         if (colon == std::string_view::npos || colon == 0 ||
             !ParseUnsigned(v.substr(colon + 1), 1, 65535, port)) {
           return false;
         }
         s.cluster_redis = std::string(v);
         return true;
       }},
      {"cluster_redis_password_file", file(s.cluster_redis_password_file)},
      {"cluster_redis_tls",
       [&](std::string_view v) { return ParseSwitch(v, s.cluster_redis_tls.on); }},
      {"cluster_redis_ca_file", file(s.cluster_redis_tls.ca_file)},
      {"cluster_redis_server_name",
       [&](std::string_view v) {
         // A DNS name or an IP address, as the certificate names it; no value: the host of
         // cluster_redis.
         if (v.size() > 253) return false;
         for (const char c : v) {
           // The cast is needed because isalnum is undefined for negative values, which bytes from
           // 0x80 up have where char is signed.
           if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') {
             return false;
           }
         }
         s.cluster_redis_tls.server_name = std::string(v);
         return true;
       }},
      {"cluster_redis_cert_file", file(s.cluster_redis_tls.cert_file)},
      {"cluster_redis_key_file", file(s.cluster_redis_tls.key_file)},
      {"cluster_name", cluster_word(s.cluster_name, false)},
      {"instance_name", cluster_word(s.instance_name, true)},
      {"admin_listen",
       [&](std::string_view v) {
         if (!v.empty() && !SplitHostPort(v)) return false;
         s.admin_listen = std::string(v);
         return true;
       }},
      {"admin_credentials", file(s.admin_credentials)},
      {"upstream_idle_connections", number(s.upstream_idle_connections, 0, 100'000)},
      {"upstream_idle_timeout", seconds(s.upstream_idle_timeout)},
      {"workers",
       [&](std::string_view v) {
         // "auto" is the one way to store 0; a written "0" falls below the lower bound of 1 and is
         // refused.
         if (v == "auto") {
           s.workers = 0;
           return true;
         }
         return number(s.workers, 1, kMaxWorkers)(v);
       }},
  };

  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is taken whole by the substr above, and the empty rest ends
    // the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Counted before blank and comment lines are skipped, so that the numbers in the reports match
    // the file.
    ++line_number;
    // A '#' starts a comment anywhere in the line, so no value can contain one.
    if (const auto hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    const auto report = [&](const std::string& what) {
      if (problems != nullptr) {
        problems->push_back("line " + std::to_string(line_number) + ": " + what);
      }
    };
    // Splits at the first '=', so a value may contain more of them, as a file name can.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      report("not \"key = value\"");
      continue;
    }
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    const auto it = keys.find(key);
    if (it == keys.end()) {
      report("unknown key " + std::string(key));
    } else if (!it->second(value)) {
      report("bad value for " + std::string(key) + ": " + std::string(value));
    }
  }
  // Every connection holds one client limiter, so fewer limiters than connections would make
  // addresses share the overflow limiter in normal use.
  if (s.max_client_limiters < s.max_connections) s.max_client_limiters = s.max_connections;
  // Done after the loop, so the order of the two lines in the file does not matter. With
  // buffer_bytes = 4096 and the default max_header_bytes of 16384, the buffer becomes 16384.
  if (s.buffer_bytes < s.max_header_bytes) s.buffer_bytes = s.max_header_bytes;
  return s;
}

ProxySettings LoadProxySettings(const std::filesystem::path& file,
                                std::vector<std::string>* problems, bool must_exist) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Only a file that is not there means every default; one that is there and cannot be read
    // must not pass for an empty one.
    const int error = errno;
    std::error_code ec;
    // For a missing file exists() returns false and leaves `ec` clear. If the check itself fails,
    // as in a directory that may not be searched, the file counts as present unless opening it had
    // said ENOENT.
    const bool exists = std::filesystem::exists(file, ec) || (ec && error != ENOENT);
    if ((exists || must_exist) && problems != nullptr) {
      problems->push_back(std::string("cannot read it: ") + std::strerror(error));
    }
    // The caller gets the defaults in either case; only an entry in `problems` tells an unreadable
    // file from a missing one.
    return ProxySettings{};
  }
  std::ostringstream text;
  text << in.rdbuf();
  // What was read before the error is still parsed, so the result may hold part of the file's
  // settings along with this problem.
  if (in.bad() && problems != nullptr) problems->push_back("cannot read it");
  return ParseProxySettings(text.str(), problems);
}

std::filesystem::path DefaultSettingsFile() {
  std::error_code ec;
  // The link names the running program itself, so the result does not depend on the working
  // directory or on how the program was called.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string exe_dir = ec ? std::string() : program.parent_path().string();
  // An installed copy cannot keep its settings in /usr: the administrator's are in /etc.
  if (!exe_dir.empty() && !tarnovelle::platform::IsProgramOwnDirectory(exe_dir)) {
    const std::string installed = tarnovelle::platform::InstalledSettingsDirectory();
    // With no installed directory to go to, the program's own directory is used after all.
    if (!installed.empty()) return std::filesystem::path(installed) / kSettingsFileName;
  }
  // If the link could not be read, the bare file name is left, which is looked up in the working
  // directory.
  return exe_dir.empty() ? std::filesystem::path(kSettingsFileName)
                         : std::filesystem::path(exe_dir) / kSettingsFileName;
}

}  // namespace quenlarbix::shaping
