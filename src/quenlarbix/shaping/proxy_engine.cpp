/*
 * Accepts client connections on the main event loop and passes the sockets to a group of workers.
 * A listener owns the port and runs a chain of one accept after another; it pauses at the
 * connection limit and is woken by the group's closing callback. The engine builds the group
 * first, because the listener takes its address, port and loop from it, and puts a second listener
 * in place when a reload moves the port. Teardown goes the other way: listener, callback, group.
 */
#include "quenlarbix/shaping/proxy_engine.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "quenlarbix/shaping/connection.h"

namespace quenlarbix::shaping {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Has to be owned by a shared_ptr before Begin or Accept runs: the pending handlers hold
// shared_from_this(), so a listener that the engine has already dropped stays alive until its last
// handler has run. After Stop those handlers find stopped_ set and do nothing more.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // On the address and port of the settings in use when it is made: a reload that moves them
  // makes a new listener.
  explicit Listener(std::shared_ptr<WorkerGroup> group)
      : group_(std::move(group)),
        address_(group_->settings().listen_address),
        port_(group_->settings().listen_port),
        acceptor_(group_->main_io()),
        retry_(group_->main_io()) {}

  // False with `error` set when the port cannot be had now; `fatal` when it never will (the
  // settings name no address).
  bool Open(std::string& error, bool& fatal) {
    const struct {
      const std::string& listen_address;
      std::uint16_t listen_port;
    } s{address_, port_};
    error_code ec;
    fatal = false;
    if (s.listen_address.empty()) {
      // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone where IPv6 is off.
      if (!OpenAt(tcp::endpoint(tcp::v6(), s.listen_port), true, ec)) {
        OpenAt(tcp::endpoint(tcp::v4(), s.listen_port), false, ec);
      }
    } else {
      const auto address = asio::ip::make_address(s.listen_address, ec);
      if (ec) {
        fatal = true;
        error = "listen_address " + s.listen_address + " is not an address";
        return false;
      }
      OpenAt(tcp::endpoint(address, s.listen_port), false, ec);
    }
    if (ec) {
      error = "cannot listen on " + (s.listen_address.empty() ? "*" : s.listen_address) + " port " +
              std::to_string(s.listen_port) + ": " + ec.message();
      return false;
    }
    // Asks the socket rather than the settings, because with listen_port 0 the system has just
    // picked the real port.
    group_->SetListenEndpoint(acceptor_.local_endpoint(ec));
    return true;
  }

  // Opens the port and accepts; while the port is taken, tries again every few seconds.
  void Begin() {
    std::string error;
    if (!Open(error, fatal_)) {
      last_error_ = error;
      if (!fatal_) {
        // Logged at the first failure only; later tries every three seconds stay silent, and
        // last_error_ keeps the latest reason for Status.
        if (!reported_) group_->Log(error + "; trying again every few seconds");
        reported_ = true;
        retry_.expires_after(std::chrono::seconds(3));
        retry_.async_wait([self = shared_from_this()](const error_code& e) {
          // A cancelled wait arrives with an error, but one that had already run out when Stop was
          // called arrives without, so stopped_ is tested as well.
          if (!e && !self->stopped_) self->Begin();
        });
      } else {
        group_->Log(error);
      }
      return;
    }
    last_error_.clear();
    if (const auto endpoint = this->endpoint()) {
      group_->Log("proxy listening on " + endpoint->address().to_string() + " port " +
                  std::to_string(endpoint->port()));
    }
    Accept();
  }

  void Accept() {
    if (stopped_) return;
    if (group_->connection_count() >= group_->settings().max_connections) {
      // Asked before the second look, so that a connection that leaves in between still wakes us.
      group_->WaitForRoom();
      if (group_->connection_count() >= group_->settings().max_connections) {
        paused_ = true;  // resumed when a connection leaves
        return;
      }
    }
    paused_ = false;
    // One accept is outstanding at a time, and its handler starts the next. A second call of
    // Accept while one is pending would start a second chain.
    acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      // An accept that completed just before Stop can still be delivered; its socket is then
      // closed as the handler returns.
      if (self->stopped_ || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, most likely: try again in a moment rather than spin.
        self->retry_.expires_after(std::chrono::milliseconds(100));
        self->retry_.async_wait([self](const error_code& e) {
          if (!e) self->Accept();
        });
        return;
      }
      self->group_->Hand(std::move(socket));
      self->Accept();
    });
  }

  void Resume() {
    // Runs whenever the group reports a closed connection, mostly with nothing to do. Without the
    // paused_ test each closing would add another accept to the one already pending.
    if (paused_ && !stopped_) Accept();
  }

  void Stop() {
    stopped_ = true;
    error_code ignored;
    // Closing ends a pending accept with operation_aborted and makes endpoint() return nullopt
    // from here on.
    acceptor_.close(ignored);
    retry_.cancel();
  }

  bool usable() const { return !fatal_ && !stopped_; }
  // Why the last try to listen failed; empty while listening.
  const std::string& last_error() const { return last_error_; }
  bool Listens(const ProxySettings& s) const {
    // Compares with the settings it was made from, not with the bound port: a listener made for
    // port 0 still matches port 0, so such a reload keeps the port it has.
    return s.listen_address == address_ && s.listen_port == port_;
  }
  std::optional<tcp::endpoint> endpoint() const {
    error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint;
  }

 private:
  // Each step runs only if the one before it succeeded, and a failure leaves the acceptor closed.
  // The close at the start lets Begin call this again, since opening an open acceptor is an error.
  bool OpenAt(const tcp::endpoint& endpoint, bool dual_stack, error_code& ec) {
    error_code ignored;
    acceptor_.close(ignored);
    ec = {};
    acceptor_.open(endpoint.protocol(), ec);
    // Has to come before bind; the system refuses to change this option on a bound socket.
    if (!ec && dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor_.close(ignored);
    return !ec;
  }

  std::shared_ptr<WorkerGroup> group_;
  const std::string address_;
  const std::uint16_t port_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  bool paused_ = false;
  bool stopped_ = false;
  bool fatal_ = false;
  bool reported_ = false;
  std::string last_error_;
};

namespace {

// Each proxied connection takes two descriptors; the usual soft limit of 1024 would cap the
// proxy far below its connection limit.
void RaiseDescriptorLimit(const ProxySettings& settings, const Log& log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // With the default max_connections of 10240 this is 10240 * 2 + 64 = 20544 descriptors.
  const rlim_t wanted = static_cast<rlim_t>(settings.max_connections) * 2 + 64;
  if (limit.rlim_cur >= wanted) return;
  rlimit raised = limit;
  // The soft limit may go up to the hard one without privileges. With a hard limit of 4096 and
  // 20544 wanted, it becomes 4096 and the shortfall is logged.
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &raised);
  if (raised.rlim_cur < wanted && log) {
    log("open-file limit " + std::to_string(raised.rlim_cur) + " holds fewer than " +
        std::to_string(settings.max_connections) + " connections");
  }
}

}  // namespace

ProxyEngine::ProxyEngine(asio::io_context& io, ProxySettings settings, Log log, Clock clock) {
  // Comes before `settings` and `log` are moved into the group; both are empty shells after that.
  RaiseDescriptorLimit(settings, log);
  const std::size_t workers = std::max<std::uint32_t>(1, settings.workers);
  group_ = std::make_shared<WorkerGroup>(io, std::move(settings), std::move(log), std::move(clock),
                                         workers);
  group_->Start();
  listener_ = std::make_shared<Listener>(group_);
  // The callback is in place before the first accept, so a listener that pauses at the limit can
  // be woken.
  FollowListener();
  listener_->Begin();
}

void ProxyEngine::FollowListener() {
  // A weak pointer, because the listener holds the group and the group holds this callback: a
  // shared one would close the circle and neither would be freed. It names one listener, so this
  // has to be called again whenever listener_ changes.
  std::weak_ptr<Listener> listener = listener_;
  group_->on_connection_closed = [listener] {
    if (auto l = listener.lock()) l->Resume();
  };
}

bool ProxyEngine::Reload(const ProxySettings& settings, std::string* why) {
  // A copy, kept to put the settings back if the new port cannot be opened and to compare with at
  // the end.
  const ProxySettings old = group_->settings();
  if (settings.mode != old.mode) {
    *why = "mode cannot change while the service runs; restart it";
    return false;
  }
  // Zero counts as one, as in the constructor.
  if (std::max<std::uint32_t>(1, settings.workers) != group_->size()) {
    *why = "workers cannot change while the service runs; restart it";
    return false;
  }
  // The cluster is joined, and the admin listener opened, once at the start.
  if (settings.cluster_redis != old.cluster_redis ||
      settings.cluster_redis_password_file != old.cluster_redis_password_file ||
      settings.cluster_redis_tls != old.cluster_redis_tls ||
      settings.cluster_name != old.cluster_name || settings.instance_name != old.instance_name) {
    *why = "the cluster_ settings cannot change while the service runs; restart it";
    return false;
  }
  if (settings.admin_listen != old.admin_listen ||
      settings.admin_credentials != old.admin_credentials) {
    *why = "the admin_ settings cannot change while the service runs; restart it";
    return false;
  }
  // Comes before the new listener is made, since its constructor reads the address and port from
  // the group.
  group_->ReplaceSettings(settings);
  if (!listener_->Listens(settings) || !listener_->usable()) {
    // The new port is taken before the old one is let go, so visitors always find one open;
    // connections accepted on the old one go on.
    auto next = std::make_shared<Listener>(group_);
    std::string error;
    bool fatal = false;
    // Open and not Begin: a reload gets a single try and an answer at once, with no retry timer.
    // On failure the old listener has not been touched and goes on as before.
    if (!next->Open(error, fatal)) {
      group_->ReplaceSettings(old);
      if (const auto endpoint = listener_->endpoint()) group_->SetListenEndpoint(*endpoint);
      *why = error;
      return false;
    }
    listener_->Stop();
    listener_ = std::move(next);
    FollowListener();
    if (const auto endpoint = listener_->endpoint()) {
      group_->Log("proxy listening on " + endpoint->address().to_string() + " port " +
                  std::to_string(endpoint->port()));
    }
    // The port is already open, so accepting starts directly; Begin would close it and open it
    // again.
    listener_->Accept();
  }
  RaiseDescriptorLimit(settings, [this](std::string_view line) { group_->Log(line); });
  if (settings.max_client_limiters != old.max_client_limiters ||
      settings.client_limiter_expiry != old.client_limiter_expiry) {
    group_->Log("max_client_limiters and client_limiter_expiry change at the next start");
  }
  return true;
}

ProxyEngine::~ProxyEngine() {
  listener_->Stop();
  // Cleared once the listener is stopped and before the group is, so that connections closing
  // during the group's stop no longer call into a listener.
  group_->on_connection_closed = nullptr;
  group_->Stop();
}

bool ProxyEngine::Healthy() const { return listener_->usable(); }

void ProxyEngine::SetConfig(const tarnovelle::driver::DriverConfig& config) {
  group_->SetConfig(config);
}

void ProxyEngine::SetShapingFlag(tarnovelle::driver::ShapingFlag flag) { group_->SetFlag(flag); }

void ProxyEngine::ReadStats(tarnovelle::driver::TrafficStats& stats) const {
  group_->ReadStats(stats);
}

std::optional<tcp::endpoint> ProxyEngine::listen_endpoint() const { return listener_->endpoint(); }

EngineStatus ProxyEngine::Status() const {
  EngineStatus status;
  status.mode = "proxy";
  const auto endpoint = listener_->endpoint();
  status.listening = endpoint.has_value() && listener_->usable();
  if (status.listening) {
    status.listen = endpoint->address().to_string() + " port " + std::to_string(endpoint->port());
  } else {
    status.listen_problem =
        listener_->last_error().empty() ? "not listening" : listener_->last_error();
  }
  status.upstream_host = group_->settings().upstream_host;
  status.notes.push_back("workers=" + std::to_string(group_->size()));
  return status;
}

}  // namespace quenlarbix::shaping
