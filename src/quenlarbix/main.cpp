// quenlarbix: the shaping service that stands where the Windows kernel driver stood.
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlarbix/admin/admin_engine.h"
#include "quenlarbix/cluster/clustered_engine.h"
#include "quenlarbix/service.h"
#include "quenlarbix/service_log.h"
#include "quenlarbix/shaping_engine.h"
#include "quenlarbix/transparent/transparent_engine.h"

namespace {

// The one place that decides which engine does the shaping.
std::unique_ptr<quenlarbix::ShapingEngine> MakeShapingEngine(
    boost::asio::io_context& io, quenlarbix::shaping::ProxySettings settings) {
  // The calls run from the inside out: the configured engine goes to JoinCluster, and that result
  // to WithAdminListener, whose return value the service owns. settings is moved into the
  // innermost call, so nothing added here may read it afterwards.
  return quenlarbix::admin::WithAdminListener(
      io,
      quenlarbix::cluster::JoinCluster(quenlarbix::transparent::MakeConfiguredEngine(
          io, std::move(settings), quenlarbix::LogToStderr)),
      quenlarbix::LogToStderr);
}

// What --check adds to the settings file's own rules.
std::vector<std::string> DeeperProblems(const quenlarbix::shaping::ProxySettings& settings) {
  std::vector<std::string> problems;
  if (auto problem = quenlarbix::admin::AdminListenerProblem(settings)) {
    problems.push_back(std::move(*problem));
  }
  std::string problem;
  // Having no options counts as a problem only when a reason comes with it; with an empty reason
  // --check can still exit 0.
  if (!quenlarbix::cluster::ClusterOptionsFrom(settings, &problem) && !problem.empty()) {
    problems.push_back("cluster: " + problem + "; this instance would shape alone");
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto options = quenlarbix::ParseServiceOptions(argc, argv, &error);
  if (!options) {
    // An empty error means --help: usage on stdout, exit 0. For "--bogus" the reason and the usage
    // go to stderr, exit 1.
    if (!error.empty()) std::fprintf(stderr, "quenlarbix: %s\n", error.c_str());
    std::fputs(quenlarbix::kServiceUsage, error.empty() ? stdout : stderr);
    return error.empty() ? 0 : 1;
  }
  if (options->version) {
    std::printf("quenlarbix %s\n", TARNOVELLE_VERSION);
    return 0;
  }
  if (options->check) return quenlarbix::CheckSettings(*options, stdout, stderr, DeeperProblems);
  // The factory is passed uncalled: RunService builds the engine only once it holds the pid lock
  // and the device socket, so a second instance exits before that.
  return quenlarbix::RunService(*options, MakeShapingEngine);
}
