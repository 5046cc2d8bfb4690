// The service dies (SIGKILL) or hangs (SIGSTOP) while the controller runs. Every later request
// returns its failure code within the bounded wait, the controller's once-a-second display goes
// on with the last values it read, nothing hangs, and a new start brings the service back.
#include <gtest/gtest.h>

#include <future>

#include "fault_support.h"

namespace tarnovelle::fault {
namespace {

struct Fault {
  const char* name;
  int signal;
};

class FaultServiceLost : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultServiceLost, EveryRequestFailsInBoundedTimeAndANewStartRecovers) {
  WebServer web;
  ServiceRig rig;
  rig.Start(web.port(), 1024);
  const pid_t pid = rig.ServicePid();
  ASSERT_EQ(kill(pid, GetParam().signal), 0);

  driver::DriverChannel& channel = rig.channel();
  driver::DriverConfig config = ServiceRig::Block(web.port(), 64, "a.test");
  const driver::ShapingFlag flag = 1;
  driver::TrafficStats stats;
  std::memset(&stats, 0x5A, sizeof stats);
  const driver::TrafficStats before = stats;

  const auto started = Clock::now();
  EXPECT_EQ(channel.SendControl(driver::DriverProbe, nullptr, 0), driver::kControlFailed);
  EXPECT_EQ(channel.SendControl(driver::DriverSetConfig, &config, sizeof config),
            driver::kControlFailed);
  EXPECT_EQ(channel.SendControl(driver::DriverSetShapingFlag, &flag, sizeof flag),
            driver::kControlFailed);
  EXPECT_EQ(channel.ReadControl(driver::DriverReadStats, &stats, sizeof stats),
            driver::kControlFailed);
  EXPECT_EQ(channel.SendControl(driver::DriverStop, nullptr, 0), driver::kControlFailed);
  // One reply wait (5 s) at most: a service that never answers costs it once, not per request.
  EXPECT_LT(Clock::now() - started, 8s);
  EXPECT_EQ(std::memcmp(&stats, &before, sizeof stats), 0) << "a failed read writes nothing";

  if (GetParam().signal == SIGSTOP) kill(pid, SIGCONT);
  driver::DriverChannel next_start(rig.services(), rig.device());
  ASSERT_EQ(next_start.LoadDriver(driver::kServiceName, rig.bin()), driver::kDone) << rig.Log();
  EXPECT_EQ(next_start.SendControl(driver::DriverProbe, nullptr, 0), 0) << rig.Log();
  EXPECT_EQ(next_start.SendControl(driver::DriverSetConfig, &config, sizeof config), 0);
  EXPECT_EQ(next_start.SendControl(driver::DriverSetShapingFlag, &flag, sizeof flag), 0);
  EXPECT_TRUE(Get(rig.proxy_port(), "a.test", "/bytes/1000").complete());
  if (GetParam().signal == SIGKILL) {
    EXPECT_NE(rig.ServicePid(), pid) << "started afresh";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultServiceLost,
                         ::testing::Values(Fault{"killed", SIGKILL}, Fault{"stopped", SIGSTOP}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines of `tarnovelle-ctl run --json` written so far, one object per line.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{", 0) == 0) lines.push_back(line);
  }
  return lines;
}

bool Moving(const std::string& line) {
  return line.find("\"total_out_rate\":0,") == std::string::npos;
}

TEST(FaultServiceKilled, TheRunningControllerKeepsTheLastValuesAndANewStartRecovers) {
  WebServer web;
  ServiceRig rig;
  const auto env = rig.CtlEnvironment();
  ASSERT_EQ(RunProgram(rig.Ctl({"site", "set", "0", "a", "a.test", "100"}), env).status, 0);
  ASSERT_EQ(RunProgram(rig.Ctl({"set", "port", std::to_string(web.port())}), env).status, 0);

  const std::string output = rig.dir() / "run.out";
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t controller = Spawn(rig.Ctl({"run", "--json"}), env, out);
  close(out);
  ASSERT_TRUE(Eventually([&] { return !Lines(output).empty(); }, 15s))
      << ReadText(output) << rig.Log();
  const pid_t service = rig.ServicePid();

  // A download under way, so that the rates read are not zero.
  auto download = std::async(
      std::launch::async, [&] { return Get(rig.proxy_port(), "a.test", "/bytes/100000000", 60s); });
  ASSERT_TRUE(Eventually([&] { return Moving(Lines(output).back()); }, 10s)) << ReadText(output);
  ASSERT_EQ(kill(service, SIGKILL), 0);
  EXPECT_TRUE(download.get().ended);

  // A line each second still, and from the first tick that met the dead service on, the same
  // line: the values read last.
  const std::size_t at_kill = Lines(output).size();
  ASSERT_TRUE(Eventually([&] { return Lines(output).size() >= at_kill + 4; }, 10s))
      << ReadText(output);
  const auto lines = Lines(output);
  EXPECT_TRUE(Moving(lines.back())) << lines.back();
  EXPECT_EQ(lines[lines.size() - 1], lines[lines.size() - 2]);
  EXPECT_EQ(lines[lines.size() - 2], lines[lines.size() - 3]);

  // The shutdown's requests fail too, quickly, and the controller ends as asked.
  ASSERT_EQ(kill(controller, SIGTERM), 0);
  const Exit ended = Wait(controller, 10s);
  EXPECT_EQ(ended.status, 0) << ReadText(output);

  // The next start finds the registration, starts the service again and applies the rules.
  const Exit started = RunProgram(rig.Ctl({"start"}), env);
  EXPECT_EQ(started.status, 0) << started.output << rig.Log();
  EXPECT_GT(rig.ServicePid(), 0);
  EXPECT_NE(rig.ServicePid(), service);
  EXPECT_TRUE(Get(rig.proxy_port(), "a.test", "/bytes/1000").complete());
}

}  // namespace
}  // namespace tarnovelle::fault
