/*
 * Puts an HTTP admin listener beside a proxy engine by wrapping that engine in one that forwards
 * to it. WithAdminListener makes the wrapper, whose constructor asks StartAdminListener for a
 * server and hands it a callback that collects the workers' figures. An address beyond loopback
 * gets a listener only if credentials load, and a port that cannot be bound yet is retried in the
 * background. When the listener stays off, the wrapped engine still works.
 */
#include "quenlarbix/admin/admin_engine.h"

#include <chrono>

#include "quenlarbix/shaping/worker_group.h"

namespace quenlarbix::admin {

namespace tdrv = tarnovelle::driver;

namespace {

class AdminEngine final : public ForwardingEngine {
 public:
  // The base is initialised before inner_, so *inner is read while the pointer still holds the
  // engine; the later move leaves the engine itself where it is.
  AdminEngine(boost::asio::io_context& io, std::unique_ptr<ShapingEngine> inner,
              shaping::WorkerGroup& group, const AdminServer::Log& log)
      : ForwardingEngine(*inner), inner_(std::move(inner)), group_(group) {
    // Started in the body, when the members that the callback reaches through this are already set
    // up. A null result just means no listener.
    server_ = StartAdminListener(
        io, group_.settings(),
        [this](Figures& figures, ServiceFacts& facts) {
          Collect(group_, figures);
          facts.version = BuildVersion();
          facts.config_received = config_received_;
        },
        log);
  }
  // The callback reads group_ and config_received_, so the server must stop before inner_ and the
  // other members go.
  ~AdminEngine() override { server_.reset(); }

  void SetConfig(const tdrv::DriverConfig& config) override {
    inner_->SetConfig(config);
    // Seconds since the epoch with their fraction (1500 ms would be 1.5), taken once the inner
    // engine has returned. Empty until the first block arrives.
    config_received_ =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

 private:
  std::unique_ptr<ShapingEngine> inner_;
  shaping::WorkerGroup& group_;
  std::optional<double> config_received_;
  std::unique_ptr<AdminServer> server_;
};

}  // namespace

const char* BuildVersion() { return TARNOVELLE_VERSION; }

namespace {

bool IsLoopback(const boost::asio::ip::address& address) {
  return address.is_loopback() || (address.is_v6() && address.to_v6().is_v4_mapped() &&
                                   address.to_v6().to_v4().is_loopback());
}

// The credentials a listener beyond loopback needs; nullopt with `problem` set when there are
// none it could use.
std::optional<Credentials> NeededCredentials(const shaping::ProxySettings& settings,
                                             std::string& problem) {
  std::string error;
  auto credentials = Credentials::Load(settings.admin_credentials, error);
  if (!credentials) {
    problem = "admin listener off: " + settings.admin_listen +
              " is reachable beyond this machine and needs credentials, but " + error;
  }
  return credentials;
}

}  // namespace

// Goes through the same checks as StartAdminListener but does not try the port, so one that is
// already taken is not reported here.
std::optional<std::string> AdminListenerProblem(const shaping::ProxySettings& settings) {
  if (settings.admin_listen.empty()) return std::nullopt;
  const auto where = shaping::SplitHostPort(settings.admin_listen);
  if (!where)
    return "admin listener off: admin_listen " + settings.admin_listen + " is not address:port";
  if (IsLoopback(where->address)) return std::nullopt;
  std::string problem;
  if (!NeededCredentials(settings, problem)) return problem;
  return std::nullopt;
}

std::unique_ptr<AdminServer> StartAdminListener(boost::asio::io_context& io,
                                                const shaping::ProxySettings& settings,
                                                AdminServer::Snapshot snapshot,
                                                const AdminServer::Log& log,
                                                std::chrono::milliseconds retry) {
  const auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  if (settings.admin_listen.empty()) {
    say("admin listener off (admin_listen is empty)");
    return nullptr;
  }
  const auto where = shaping::SplitHostPort(settings.admin_listen);
  if (!where) {
    say("admin listener off: admin_listen " + settings.admin_listen + " is not address:port");
    return nullptr;
  }
  std::optional<Credentials> credentials;
  const bool loopback = IsLoopback(where->address);
  if (!loopback) {
    std::string problem;
    credentials = NeededCredentials(settings, problem);
    if (!credentials) {
      say(problem);
      return nullptr;
    }
  }
  auto server =
      std::make_unique<AdminServer>(io, boost::asio::ip::tcp::endpoint(where->address, where->port),
                                    std::move(credentials), std::move(snapshot), log);
  const std::string requirement =
      loopback
          ? " (loopback: no credentials asked)"
          : " asks for HTTP basic authentication, credentials from " + settings.admin_credentials;
  // Holds copies of the text and the log, unlike say above, because RetryEvery may call it long
  // after this function has returned.
  const auto listening = [requirement, log](const boost::asio::ip::tcp::endpoint& endpoint) {
    if (log) {
      log("admin listener on " + endpoint.address().to_string() + " port " +
          std::to_string(endpoint.port()) + requirement);
    }
  };
  std::string error;
  if (server->Start(error)) {
    // The bound endpoint, not the configured one: with port 0 the log shows the port that the
    // system chose.
    listening(*server->endpoint());
  } else {
    say("admin listener: " + error + "; trying again every few seconds");
    // The server is returned although it does not listen yet; destroying it ends the retries.
    server->RetryEvery(retry, listening);
  }
  return server;
}

std::unique_ptr<ShapingEngine> WithAdminListener(boost::asio::io_context& io,
                                                 std::unique_ptr<ShapingEngine> engine,
                                                 AdminServer::Log log) {
  // Fetched before engine is moved below; the group stays valid because only the pointer changes
  // hands.
  shaping::WorkerGroup* group = engine->workers();
  if (group == nullptr) return engine;
  return std::make_unique<AdminEngine>(io, std::move(engine), *group, log);
}

}  // namespace quenlarbix::admin
