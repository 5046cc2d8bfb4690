// Transparent mode end to end: a client host and a server host in network namespaces of their
// own on a veth pair, nginx on port 80 in the server host, the real quenlarbix beside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "../control_raw_client.h"
#include "../proxy_fixture.h"
#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "driver/device_protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quenlarbix::shaping::testing::Shell;
using quenlarbix::shaping::testing::Slurp;
using quenlarbix::testing_support::Bytes;
using quenlarbix::testing_support::RawClient;
namespace driver = tarnovelle::driver;

constexpr const char* kClientAddress = "10.213.7.1";
constexpr const char* kServerAddress = "10.213.7.2";
constexpr const char* kClientAddress6 = "fd00:213:7::1";
constexpr const char* kServerAddress6 = "fd00:213:7::2";
constexpr std::size_t kBodyBytes = 512 << 10;

int Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

struct Download {
  int status = 0;  // HTTP status, 0 when nothing came
  double seconds = 0;
  std::string body;
};

double KbPerSecond(const Download& d) {
  return static_cast<double>(d.body.size()) / 1024 / d.seconds;
}

class TransparentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"ip", "nginx", "curl", "nft"}) {
      if (Sh(std::string("command -v ") + tool) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string id = std::to_string(getpid());
    client_ns_ = "qxc" + id;
    server_ns_ = "qxs" + id;
    if (Sh("ip netns add " + client_ns_) != 0) GTEST_SKIP() << "cannot make a network namespace";
    made_ = true;
    if (Sh("ip netns add " + server_ns_) != 0) GTEST_SKIP() << "cannot make a network namespace";
    const std::string a = "qxa" + id, b = "qxb" + id;
    const std::string c = "ip netns exec " + client_ns_ + " ",
                      s = "ip netns exec " + server_ns_ + " ";
    const bool wired = Sh("ip link add " + a + " netns " + client_ns_ + " type veth peer name " +
                          b + " netns " + server_ns_) == 0 &&
                       Sh(c + "ip addr add " + kClientAddress + "/24 dev " + a) == 0 &&
                       Sh(s + "ip addr add " + kServerAddress + "/24 dev " + b) == 0 &&
                       Sh(c + "ip link set " + a + " up") == 0 &&
                       Sh(s + "ip link set " + b + " up") == 0 &&
                       Sh(c + "ip link set lo up") == 0 && Sh(s + "ip link set lo up") == 0;
    if (!wired) GTEST_SKIP() << "cannot wire a veth pair between the namespaces";
    // IPv6 where the kernel has it; the tests that need it skip otherwise. No duplicate address
    // detection, so the addresses are usable at once.
    ipv6_ = Sh(c + "ip -6 addr add " + kClientAddress6 + "/64 dev " + a + " nodad") == 0 &&
            Sh(s + "ip -6 addr add " + kServerAddress6 + "/64 dev " + b + " nodad") == 0;

    dir_ = fs::temp_directory_path() / ("quenlarbix-netns-" + id);
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "bin");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::mt19937 random(7);
    body_.resize(kBodyBytes);
    for (char& byte : body_) byte = static_cast<char>(random());
    std::ofstream(dir_ / "www/body.bin", std::ios::binary) << body_;
    std::ofstream(dir_ / "nginx.conf")
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "nginx-error.log").string() << ";\n"
        << "events {}\nhttp {\n  access_log off;\n  server {\n    listen 80;\n"
        << (ipv6_ ? "    listen [::]:80;\n" : "") << "    root " << (dir_ / "www").string()
        << ";\n  }\n"
        << "  server {\n    listen 8080;\n    listen 8081;\n"
        << (ipv6_ ? "    listen [::]:8080;\n" : "")
        << "    location / { return 200 \"xff=$http_x_forwarded_for\\n\"; }\n  }\n"
        << "  server {\n    listen 8082 proxy_protocol;\n"
        << "    location / { return 200 \"pp=$proxy_protocol_addr xff=$http_x_forwarded_for\\n\"; "
           "}\n"
        << "  }\n}\n";
    if (Sh(s + "nginx -p " + dir_.string() + " -c " + (dir_ / "nginx.conf").string()) != 0) {
      GTEST_SKIP() << "nginx does not start: " << Slurp(dir_ / "nginx-error.log");
    }
    nginx_ = true;
    // The program reads quenlarbix.conf beside itself.
    fs::copy_file(std::string(TARNOVELLE_BIN_DIR) + "/quenlarbix", dir_ / "bin/quenlarbix");
    WriteSettings("");
  }

  void WriteSettings(const std::string& more) {
    std::ofstream(dir_ / "bin/quenlarbix.conf") << "mode = transparent\nlisten_port = 8000\n"
                                                << "admin_listen = 127.0.0.1:0\n"
                                                << more;
  }

  void TearDown() override {
    Kill(SIGKILL);
    if (nginx_) {
      Sh("kill $(cat " + (dir_ / "nginx.pid").string() + ")");
    }
    if (made_) {
      Sh("ip netns del " + client_ns_);
      Sh("ip netns del " + server_ns_);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // Starts the service in the server host and gives it one site, a.test, at `limit_kbps`, on
  // the Web server's port `port`.
  void StartService(std::uint32_t limit_kbps, std::uint16_t port = 80) {
    const std::string log = (dir_ / "service.log").string();
    const std::string exe = (dir_ / "bin/quenlarbix").string();
    const std::string run = (dir_ / "run").string();
    std::fflush(stdout);  // else the child's freopen writes our buffered lines a second time
    service_ = fork();
    if (service_ == 0) {
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      // ip execs the program in place, so the pid is the service's own.
      execlp("ip", "ip", "netns", "exec", server_ns_.c_str(), exe.c_str(), "--runtime-dir",
             run.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = Clock::now() + 5s;
    while (!fs::exists(dir_ / "run/quenlarbix") && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    Configure(limit_kbps, port);
  }

  void Configure(std::uint32_t limit_kbps, std::uint16_t port) {
    const std::string log = (dir_ / "service.log").string();
    RawClient device((dir_ / "run/quenlarbix").string());
    ASSERT_TRUE(device.connected()) << Slurp(log);
    ASSERT_EQ(device.Greeting(), quenlarbix::protocol::Verdict::kAdmitted);
    const auto probe = device.Call(driver::DriverProbe);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->first, quenlarbix::protocol::Status::kOk) << Slurp(log);
    driver::DriverConfig config{};
    config.server_port = htons(port);
    config.site_count = 1;
    config.site_limits[0] = limit_kbps << 10;
    config.host_count = 1;
    std::memcpy(config.host_entries[0].host, "a.test", 6);
    config.host_entries[0].site_index = 0;
    Bytes input(sizeof config);
    std::memcpy(input.data(), &config, sizeof config);
    const auto set = device.Call(driver::DriverSetConfig, input);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->first, quenlarbix::protocol::Status::kOk);
    const driver::ShapingFlag on = 1;
    Bytes flag(sizeof on);
    std::memcpy(flag.data(), &on, sizeof on);
    const auto flagged = device.Call(driver::DriverSetShapingFlag, flag);
    ASSERT_TRUE(flagged);
    ASSERT_EQ(flagged->first, quenlarbix::protocol::Status::kOk);
  }

  // Ends the service with `signal` and waits for it.
  void Kill(int signal) {
    if (service_ <= 0) return;
    kill(service_, signal);
    waitpid(service_, nullptr, 0);
    service_ = -1;
  }

  bool TableInServerHost() {
    return Sh("ip netns exec " + server_ns_ + " nft list table inet quenlarbix") == 0;
  }

  // curl from the client host (or from the server host itself) to the server's port 80, at its
  // IPv4 address unless another is given ("[...]" for IPv6).
  Download Fetch(bool from_server_host = false, const std::string& port_and_path = "/body.bin",
                 const std::string& server = kServerAddress) {
    const fs::path out = dir_ / "download.bin";
    fs::remove(out);
    const std::string ns = from_server_host ? server_ns_ : client_ns_;
    const std::string report =
        Shell("ip netns exec " + ns + " curl -s --max-time 30 -H 'Host: a.test' -o " +
              out.string() + " -w '%{http_code} %{time_total}' http://" + server + port_and_path);
    Download d;
    std::istringstream(report) >> d.status >> d.seconds;
    d.body = Slurp(out);
    return d;
  }

  // The whole body came, near the site's limit of 200 KB/s.
  void ExpectHeldNear200(const Download& shaped, const char* who) {
    std::printf("%s: %.0f KB/s\n", who, KbPerSecond(shaped));
    ASSERT_EQ(shaped.status, 200) << who << "\n" << Slurp(dir_ / "service.log");
    EXPECT_TRUE(shaped.body == body_) << who;
    EXPECT_GT(KbPerSecond(shaped), 120) << who;
    EXPECT_LT(KbPerSecond(shaped), 300) << who;
  }

  std::string client_ns_, server_ns_;
  fs::path dir_;
  std::string body_;
  bool made_ = false;
  bool nginx_ = false;
  bool ipv6_ = false;
  pid_t service_ = -1;
};

TEST_F(TransparentNetns, ShapesUnderTheServersPortAndFailsOpen) {
  const Download direct = Fetch();
  ASSERT_EQ(direct.status, 200);
  ASSERT_TRUE(direct.body == body_);

  StartService(200);
  ASSERT_TRUE(TableInServerHost()) << Slurp(dir_ / "service.log");

  // From another host, and from the server host itself: held near the site's 200 KB/s.
  for (const bool local : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectHeldNear200(Fetch(local), local ? "local client" : "remote client"));
  }

  // A clean stop takes the table with it; the server answers unshaped.
  Kill(SIGTERM);
  EXPECT_FALSE(TableInServerHost());
  const Download stopped = Fetch();
  ASSERT_EQ(stopped.status, 200);
  EXPECT_TRUE(stopped.body == body_);
  EXPECT_GT(KbPerSecond(stopped), 1000);
  std::printf("stopped: %.0f KB/s\n", KbPerSecond(stopped));

  // A killed service leaves nothing in the way either.
  StartService(200);
  ASSERT_TRUE(TableInServerHost());
  Kill(SIGKILL);
  const auto deadline = Clock::now() + 1s;
  while (TableInServerHost() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(TableInServerHost());
  const Download after_kill = Fetch();
  ASSERT_EQ(after_kill.status, 200);
  EXPECT_TRUE(after_kill.body == body_);
  EXPECT_GT(KbPerSecond(after_kill), 1000);
}

// The Web server sees the service as its peer: the client's address comes in X-Forwarded-For,
// and a new port moves the redirect, leaving the old port direct.
TEST_F(TransparentNetns, ForwardsTheClientsAddressAndMovesWithThePort) {
  StartService(100000, 8080);
  EXPECT_EQ(Fetch(false, ":8080/").body, std::string("xff=") + kClientAddress + "\n");
  EXPECT_EQ(Fetch(false, ":8081/").body, "xff=\n");
  Configure(100000, 8081);
  EXPECT_EQ(Fetch(false, ":8081/").body, std::string("xff=") + kClientAddress + "\n")
      << Slurp(dir_ / "service.log");
  EXPECT_EQ(Fetch(false, ":8080/").body, "xff=\n");
}

TEST_F(TransparentNetns, TellsAServerThatReadsItTheClientByProxyProtocol) {
  WriteSettings("proxy_protocol = on\nforwarded_for = off\n");
  StartService(100000, 8082);
  EXPECT_EQ(Fetch(false, ":8082/").body, std::string("pp=") + kClientAddress + " xff=\n")
      << Slurp(dir_ / "service.log");
}

// Visitors over IPv6 meet the same redirect and limits, and the Web server learns their address.
TEST_F(TransparentNetns, ShapesAndNamesVisitorsOverIpv6) {
  if (!ipv6_) GTEST_SKIP() << "no IPv6 in these namespaces";
  const std::string server = std::string("[") + kServerAddress6 + "]";
  StartService(200);
  ASSERT_NO_FATAL_FAILURE(ExpectHeldNear200(Fetch(false, "/body.bin", server), "IPv6 client"));

  Configure(100000, 8080);
  EXPECT_EQ(Fetch(false, ":8080/", server).body, std::string("xff=") + kClientAddress6 + "\n")
      << Slurp(dir_ / "service.log");
}

}  // namespace
