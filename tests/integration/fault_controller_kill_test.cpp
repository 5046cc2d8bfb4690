// The controller is killed while it runs. The service goes on shaping with the configuration it
// was given last, and the next start of the controller finds the same service and takes over.
#include <gtest/gtest.h>

#include "fault_support.h"

namespace tarnovelle::fault {
namespace {

std::size_t JsonLines(const std::string& path) {
  std::istringstream in(ReadText(path));
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.rfind("{", 0) == 0 ? 1 : 0;
  return count;
}

TEST(FaultControllerKilled, TheServiceShapesOnAndTheNextStartTakesOver) {
  WebServer web;
  ServiceRig rig;
  const auto env = rig.CtlEnvironment();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"site", "set", "0", "a", "a.test", "64"},
        {"set", "port", std::to_string(web.port())},
        {"set", "per-ip", "0"},
        {"set", "unknown-host", "0"}}) {
    const Exit done = RunProgram(rig.Ctl(command), env);
    ASSERT_EQ(done.status, 0) << done.output;
  }

  const std::string output = rig.dir() / "run.out";
  const auto start_controller = [&] {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = Spawn(rig.Ctl({"run", "--json"}), env, out);
    close(out);
    return pid;
  };
  const pid_t first = start_controller();
  ASSERT_TRUE(Eventually([&] { return JsonLines(output) > 0; }, 15s))
      << ReadText(output) << rig.Log();
  const pid_t service = rig.ServicePid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_EQ(Wait(first, 5s).signal, SIGKILL);

  EXPECT_TRUE(rig.services().IsRunning(driver::kServiceName));
  // 256 KB at 64 KB/s: about four seconds, however fast the machine, while a host in no site
  // is not held back at all.
  const auto started = Clock::now();
  const Fetched shaped = Get(rig.proxy_port(), "a.test", "/bytes/262144", 60s);
  EXPECT_TRUE(shaped.complete());
  EXPECT_GE(Clock::now() - started, 3s) << "the site's limit still applies";
  EXPECT_TRUE(Get(rig.proxy_port(), "b.test", "/bytes/262144", 60s).complete());

  // The killed controller's handle went with it: the next one is admitted to the same service.
  const pid_t second = start_controller();
  ASSERT_TRUE(Eventually([&] { return JsonLines(output) > 0; }, 15s))
      << ReadText(output) << rig.Log();
  EXPECT_EQ(rig.ServicePid(), service);
  EXPECT_TRUE(Alive(second));
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_EQ(Wait(second, 10s).status, 0) << ReadText(output);
  EXPECT_TRUE(rig.services().IsRunning(driver::kServiceName)) << "the service stays after an exit";
}

}  // namespace
}  // namespace tarnovelle::fault
