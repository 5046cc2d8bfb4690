// The real quenlarbix program, three times, each with its own quenlarbix.conf naming one Redis:
// the cluster holds the limit together, answers the control device's cluster request, and gives
// back the share of an instance whose process is killed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../control_raw_client.h"
#include "cluster_rig.h"
#include "driver/cluster_request.h"

namespace quenlarbix::cluster::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tdrv = tarnovelle::driver;
using testing_support::RawClient;

constexpr std::uint32_t kLimit = 1'000'000;

// One quenlarbix process in a directory of its own, where it finds its quenlarbix.conf.
class ServiceProcess {
 public:
  ServiceProcess(const fs::path& dir, const std::string& name, std::uint16_t redis_port)
      : dir_(dir / name), port_(FreeLoopbackPort()) {
    fs::create_directories(dir_);
    // A hard link keeps the program's own directory (a symbolic one would lead back to bin/).
    std::error_code ec;
    fs::create_hard_link(fs::path(TARNOVELLE_BIN_DIR) / "quenlarbix", dir_ / "quenlarbix", ec);
    if (ec) fs::copy_file(fs::path(TARNOVELLE_BIN_DIR) / "quenlarbix", dir_ / "quenlarbix");
    std::ofstream(dir_ / "quenlarbix.conf")
        << "listen_address = 127.0.0.1\nlisten_port = " << port_
        << "\ncluster_redis = 127.0.0.1:" << redis_port
        << "\ncluster_name = processes\ninstance_name = " << name << "\n"
        << "admin_listen = 127.0.0.1:0\n";
    const std::string program = (dir_ / "quenlarbix").string();
    const std::string run = (dir_ / "run").string();
    const std::string log = (dir_ / "log").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(126);
      execl(program.c_str(), program.c_str(), "--runtime-dir", run.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 300 && !fs::exists(dir_ / "run" / "quenlarbix"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ServiceProcess() { Kill(SIGTERM); }

  void Kill(int signal_number) {
    if (pid_ <= 0) return;
    kill(pid_, signal_number);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One request on a fresh session of the device.
  std::optional<std::pair<protocol::Status, testing_support::Bytes>> Call(
      std::uint32_t code, const testing_support::Bytes& input = {}, std::uint32_t output = 0) {
    RawClient client((dir_ / "run" / "quenlarbix").string());
    if (!client.connected() || client.Greeting() != protocol::Verdict::kAdmitted) return {};
    return client.Call(code, input, output);
  }
  nlohmann::json Cluster() {
    const auto answer = Call(tdrv::DriverReadCluster, {}, tdrv::kClusterReportSize);
    if (!answer || answer->first != protocol::Status::kOk) return {};
    return nlohmann::json::parse(answer->second, nullptr, false);
  }
  std::string Log() const {
    std::ifstream in(dir_ / "log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::uint16_t port() const { return port_; }
  // What tarnovelle-ctl COMMAND prints about this instance.
  std::string Ctl(const std::string& command) const {
    return CommandOutput("TARNOVELLE_RUNTIME_DIR=" + (dir_ / "run").string() +
                         " TARNOVELLE_STATE_DIR=" + (dir_ / "state").string() + " " +
                         TARNOVELLE_BIN_DIR + "/tarnovelle-ctl --dir " + dir_.string() + "/ " +
                         command + " 2>&1");
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST(ClusterProcessesTest, ThreeServicesHoldOneLimitAndOutliveAKilledOne) {
  signal(SIGPIPE, SIG_IGN);
  // Beside the program, so that a hard link to it works.
  const fs::path dir = fs::path(TARNOVELLE_BIN_DIR).parent_path() / "tests" /
                       ("cluster-processes-" + std::to_string(getpid()));
  RedisServer redis;
  shaping::testing::TestWebServer web("web");
  std::atomic<std::uint64_t> bytes[3]{};
  {
    std::unique_ptr<ServiceProcess> services[3];
    const char* const names[] = {"a", "b", "c"};
    tdrv::DriverConfig config = SiteConfig(web.port(), kLimit);
    // The one visitor (127.0.0.1) of all three downloads: its third is above what the site gives.
    config.per_ip_limit = 4 * kLimit;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&config);
    const tdrv::ShapingFlag on = 1;
    const auto* flag = reinterpret_cast<const std::uint8_t*>(&on);
    for (int i = 0; i < 3; ++i) {
      services[i] = std::make_unique<ServiceProcess>(dir, names[i], redis.port());
      ASSERT_EQ(services[i]->Call(tdrv::DriverSetConfig, {raw, raw + sizeof config})->first,
                protocol::Status::kOk);
      ASSERT_EQ(services[i]->Call(tdrv::DriverSetShapingFlag, {flag, flag + sizeof on})->first,
                protocol::Status::kOk);
    }
    std::unique_ptr<Downloads> downloads[3];
    const int flows[] = {1, 3, 6};
    for (int i = 0; i < 3; ++i) {
      downloads[i] = std::make_unique<Downloads>(services[i]->port(), flows[i], bytes[i]);
    }
    std::this_thread::sleep_for(2s);
    auto r = RatesOver({&bytes[0], &bytes[1], &bytes[2]}, 2s);
    EXPECT_NEAR(r[0] + r[1] + r[2], kLimit, kLimit * 0.08) << r[0] << " " << r[1] << " " << r[2];
    EXPECT_GT(r[2], 3 * r[0]) << r[0] << " " << r[1] << " " << r[2];

    nlohmann::json cluster = services[0]->Cluster();
    EXPECT_EQ(cluster["state"], "shared") << services[0]->Log();
    EXPECT_EQ(cluster["instances"].size(), 3u);
    // As its administrator sees it.
    for (const char* command : {"stats", "status"}) {
      const std::string out = services[1]->Ctl(command);
      EXPECT_NE(out.find("Cluster processes (this instance b, Redis 127.0.0.1:"), std::string::npos)
          << out;
      EXPECT_NE(out.find("instances alive: 3 (a, b, c)"), std::string::npos) << out;
      EXPECT_NE(out.find("    c: share "), std::string::npos) << out;
      EXPECT_NE(out.find("visitor addresses: 1 active here, 1 of them served by other instances"),
                std::string::npos)
          << out;
    }

    // c's process is killed: no goodbye, its claim lapses and a and b share the whole limit.
    services[2]->Kill(SIGKILL);
    downloads[2].reset();
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (services[0]->Cluster()["instances"].size() != 2 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(services[0]->Cluster()["instances"].size(), 2u);
    std::this_thread::sleep_for(500ms);
    r = RatesOver({&bytes[0], &bytes[1]}, 1s);
    EXPECT_NEAR(r[0] + r[1], kLimit, kLimit * 0.08) << r[0] << " " << r[1];
    EXPECT_NE(services[0]->Log().find("cluster processes: instance a joins"), std::string::npos);
    for (auto& d : downloads) d.reset();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quenlarbix::cluster::testing
