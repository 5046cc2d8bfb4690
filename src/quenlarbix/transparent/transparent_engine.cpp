/*
 * Joins the proxy engine to the nftables redirect. The main loop sets the Web server's port and
 * the settings, and Apply brings the kernel's redirect in line with them once the listener has a
 * port. For a client connection the proxy calls Route, which reads the shared RouteState and picks
 * the upstream endpoint, the socket mark and the optional PROXY line. If the table cannot be
 * installed, the engine still holds a proxy but reports itself unhealthy and sets no redirect.
 */
#include "quenlarbix/transparent/transparent_engine.h"

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <vector>

#include "quenlarbix/transparent/original_destination.h"
#include "quenlarbix/transparent/proxy_header.h"

namespace quenlarbix::transparent {

namespace asio = boost::asio;
using asio::ip::tcp;
using shaping::ShapingCore;

// What routing a connection needs, shared with the cores so that it stays valid for connections
// that outlive the engine. The ports change on the main loop while the workers read them.
struct RouteState {
  // Goes onto the upstream sockets; the output chain lets packets with this mark return before its
  // redirect rule, so the proxy's own connections do not loop back to its listener.
  std::uint32_t mark = 0;
  bool proxy_protocol = false;
  std::optional<asio::ip::address> fallback_host;  // upstream_host, when it is an address
  std::atomic<std::uint16_t> server_port{0};
  std::atomic<std::uint16_t> listen_port{0};
};

namespace {

// Gives no route when the socket can no longer name its endpoints, or when a direct visitor has no
// usable fallback.
std::optional<ShapingCore::UpstreamRoute> Route(const RouteState& state,
                                                const shaping::LoopSocket& client) {
  boost::system::error_code ec;
  const tcp::endpoint local = client.local_endpoint(ec);
  if (ec) return std::nullopt;
  const tcp::endpoint peer = client.remote_endpoint(ec);
  if (ec) return std::nullopt;
  ShapingCore::UpstreamRoute route;
  route.mark = state.mark;
  const auto original = OriginalDestination(client.native_handle());
  // Conntrack can also answer for a connection that was not redirected, and then names the
  // listener itself; so an answer counts only if it differs from the local endpoint. Both sides
  // are unmapped because a dual-stack socket reports an IPv4 address in mapped form.
  const bool redirected =
      original && !(Unmapped(original->address()) == Unmapped(local.address()) &&
                    original->port() == local.port());
  if (redirected) {
    route.endpoint = *original;
  } else {
    // A visitor who came to the listener's own port: the Web server as in the proxy mode.
    if (!state.fallback_host || state.server_port == 0 || state.server_port == state.listen_port) {
      return std::nullopt;
    }
    route.endpoint = tcp::endpoint(*state.fallback_host, state.server_port);
  }
  // The line names the server endpoint chosen above, not the listener's address that the client
  // socket shows.
  if (state.proxy_protocol) route.preamble = ProxyHeaderV1(peer, route.endpoint);
  return route;
}

}  // namespace

TransparentEngine::TransparentEngine(asio::io_context& io, shaping::ProxySettings settings,
                                     shaping::Log log)
    : log_(std::move(log)), mark_(settings.redirect_mark), retry_(io) {
  // The route state is filled before the settings are moved into the proxy below, since they
  // cannot be read after that.
  route_ = std::make_shared<RouteState>();
  route_->mark = settings.redirect_mark;
  route_->proxy_protocol = settings.proxy_protocol;
  boost::system::error_code ec;
  const auto host = asio::ip::make_address(settings.upstream_host, ec);
  // A host name does not parse as an address and leaves the fallback empty, so visitors who come
  // straight to the listener get no route.
  if (!ec) route_->fallback_host = host;
  proxy_ = std::make_unique<shaping::ProxyEngine>(io, std::move(settings), log_);
  // The callback holds its own reference to the state and does not touch the engine.
  proxy_->group().SetRouteUpstream(
      [state = route_](const shaping::LoopSocket& client) { return Route(*state, client); });
  std::string error;
  if (!table_.Install(error)) {
    refused_ = true;
    refusal_ = error;
    if (log_) log_("transparent mode refused: " + error);
    return;
  }
  if (log_) {
    log_(std::string("transparent mode: nftables table ") + kTableFamily + " " + kTableName +
         " installed");
  }
}

TransparentEngine::~TransparentEngine() {
  retry_.cancel();
  // The redirect goes before the listener does, so no visitor meets a closed port meanwhile.
  const bool had = table_.installed();
  table_.Remove();
  if (had && log_) log_(std::string("transparent mode: table ") + kTableName + " removed");
}

bool TransparentEngine::Healthy() const { return !refused_ && proxy_->Healthy(); }

void TransparentEngine::SetConfig(const tarnovelle::driver::DriverConfig& config) {
  proxy_->SetConfig(config);
  // The driver configuration carries the port in network order; from here on it is kept in host
  // order.
  server_port_ = ntohs(config.server_port);
  Apply();
}

void TransparentEngine::SetShapingFlag(tarnovelle::driver::ShapingFlag flag) {
  proxy_->SetShapingFlag(flag);
}

void TransparentEngine::ReadStats(tarnovelle::driver::TrafficStats& stats) const {
  proxy_->ReadStats(stats);
}

EngineStatus TransparentEngine::Status() const {
  EngineStatus status = proxy_->Status();
  status.mode = "transparent";
  // The note shows what the kernel last accepted, for example "transparent_redirect=port 80 to
  // 8080", not what the configuration asks for.
  status.notes.push_back(refused_ ? "transparent_refused=" + refusal_
                                  : "transparent_redirect=" +
                                        (applied_.server_port == 0
                                             ? std::string("none")
                                             : "port " + std::to_string(applied_.server_port) +
                                                   " to " + std::to_string(applied_.listen_port)));
  return status;
}

bool TransparentEngine::Reload(const shaping::ProxySettings& settings, std::string* why) {
  // Checked before the proxy sees the settings, so a refusal leaves both proxy and redirect as
  // they were. The mark is also part of the installed rule and of upstream sockets already open.
  if (settings.redirect_mark != mark_) {
    *why = "redirect_mark cannot change while the service runs; restart it";
    return false;
  }
  if (!proxy_->Reload(settings, why)) return false;
  route_->proxy_protocol = settings.proxy_protocol;
  boost::system::error_code ec;
  const auto host = asio::ip::make_address(settings.upstream_host, ec);
  route_->fallback_host = ec ? std::nullopt : std::optional(host);
  Apply();
  return true;
}

// Can be called again at any time on the main loop: it works out the wanted redirect afresh and
// touches the kernel only when a port differs from the applied one.
void TransparentEngine::Apply() {
  if (refused_) return;
  const auto endpoint = proxy_->listen_endpoint();
  if (!endpoint) {
    // Until the listener has its port, redirecting would only turn visitors away.
    retry_.expires_after(std::chrono::seconds(1));
    retry_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Apply();
    });
    return;
  }
  Redirect wanted{server_port_, endpoint->port(), mark_};
  if (wanted.server_port == wanted.listen_port) {
    if (log_) {
      log_("transparent mode: the Web server's port " + std::to_string(wanted.server_port) +
           " is the listener's own; no redirect");
    }
    // Port 0 makes ReplaceRedirectText flush the chains without adding rules, which also takes
    // away an earlier redirect.
    wanted.server_port = 0;
  }
  // Takes server_port_ and not the zeroed wanted port, so that Route can see the two ports are
  // equal and refuse the fallback.
  route_->server_port = server_port_;
  route_->listen_port = wanted.listen_port;
  if (wanted.server_port == applied_.server_port && wanted.listen_port == applied_.listen_port) {
    return;
  }
  std::string error;
  if (!table_.SetRedirect(wanted, error)) {
    if (log_) log_("transparent mode: cannot set the redirect: " + error);
    // applied_ keeps its old value, so the next SetConfig or Reload tries again instead of taking
    // the redirect as done.
    return;
  }
  applied_ = wanted;
  if (log_ && wanted.server_port != 0) {
    log_("transparent mode: TCP port " + std::to_string(wanted.server_port) +
         " redirected to port " + std::to_string(wanted.listen_port));
  }
}

std::unique_ptr<ShapingEngine> MakeConfiguredEngine(asio::io_context& io,
                                                    shaping::ProxySettings settings,
                                                    shaping::Log log) {
  if (settings.mode == shaping::ShapingMode::kTransparent) {
    return std::make_unique<TransparentEngine>(io, std::move(settings), std::move(log));
  }
  return std::make_unique<shaping::ProxyEngine>(io, std::move(settings), std::move(log));
}

}  // namespace quenlarbix::transparent
