/*
 * Puts a shaping engine into a Redis cluster when its settings ask for one. JoinCluster takes the
 * options from ClusterOptionsFrom and moves the engine into a ClusteredEngine, whose member starts
 * during construction. If no usable options come back, the caller gets its engine back unwrapped.
 */
#include "quenlarbix/cluster/clustered_engine.h"

#include <unistd.h>

#include <climits>

#include "quenlarbix/private_directory.h"

namespace quenlarbix::cluster {

// The base class is initialized first, so it binds to *engine while the pointer still holds it;
// after the move the parameter is null.
ClusteredEngine::ClusteredEngine(std::unique_ptr<ShapingEngine> engine, shaping::WorkerGroup& core,
                                 ClusterOptions options)
    : ForwardingEngine(*engine),
      engine_(std::move(engine)),
      member_(std::make_unique<ClusterMember>(core, std::move(options))) {
  member_->Start();
}

void ClusteredEngine::SetConfig(const tarnovelle::driver::DriverConfig& config) {
  engine_->SetConfig(config);
  member_->ConfigChanged();
}

std::optional<ClusterOptions> ClusterOptionsFrom(const shaping::ProxySettings& settings,
                                                 std::string* problem) {
  // JoinCluster logs whatever text is left here, so an old message would turn "no cluster wanted"
  // into a reported failure.
  problem->clear();
  if (settings.cluster_redis.empty()) return std::nullopt;
  ClusterOptions options;
  const auto address = ParseRedisAddress(settings.cluster_redis);
  if (!address) {
    *problem = "cluster_redis " + settings.cluster_redis + " is not host:port";
    return std::nullopt;
  }
  options.redis = *address;
  if (!RedisTlsFrom(settings, address->host, &options.tls, problem)) return std::nullopt;
  options.cluster_name = settings.cluster_name;
  options.instance_name = settings.instance_name;
  if (options.instance_name.empty()) {
    // A truncated name may come back without a terminator; the zeroed last byte, kept out of the
    // size passed, ends it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
      *problem = "instance_name is not set and the host has no name";
      return std::nullopt;
    }
    options.instance_name = host;
  }
  if (!settings.cluster_redis_password_file.empty()) {
    const std::string& file = settings.cluster_redis_password_file;
    // Read like the admin credentials: a link, a FIFO, a huge file or one that others may read
    // is refused, and the instance shapes alone, saying why.
    const OwnFile read = ReadOwnFile(file, 4096, FileTrust::kSecret);
    if (read.result != OwnFile::Result::kRead) {
      *problem = "cluster_redis_password_file " + read.error;
      return std::nullopt;
    }
    std::string password = read.text;
    // Only line ends at the tail go: "pw\r\n" becomes "pw", while "pw " keeps its space.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
    // RedisLink sends no AUTH for an empty password, so a blank file must not pass as one.
    if (password.empty()) {
      *problem = "cluster_redis_password_file " + file + " is empty";
      return std::nullopt;
    }
    options.password = std::move(password);
  }
  return options;
}

std::unique_ptr<ShapingEngine> JoinCluster(std::unique_ptr<ShapingEngine> engine) {
  shaping::WorkerGroup* core = engine->workers();
  if (core == nullptr) return engine;
  std::string problem;
  auto options = ClusterOptionsFrom(core->settings(), &problem);
  if (!options) {
    if (!problem.empty()) core->Log("cluster: " + problem + "; this instance shapes alone");
    return engine;
  }
  // Moving the unique_ptr leaves the engine object where it is, so core still points at its
  // workers.
  return std::make_unique<ClusteredEngine>(std::move(engine), *core, std::move(*options));
}

}  // namespace quenlarbix::cluster
