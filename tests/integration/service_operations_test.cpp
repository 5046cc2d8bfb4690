// The service as an administrator runs it, with no controller between the steps: a restart shapes
// by the rules last sent.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "fault_support.h"

namespace tarnovelle::fault {
namespace {

// At 100 KB/s, 200 KB take close to two seconds; unshaped they take milliseconds. Only the lower
// bound is checked, which a busy machine cannot break.
void ExpectShapedDownload(std::uint16_t port, const ServiceRig& rig) {
  const auto started = Clock::now();
  const Fetched fetched = Get(port, "a.test", "/bytes/204800", 30s);
  EXPECT_EQ(fetched.status, 200) << rig.Log();
  EXPECT_TRUE(fetched.complete());
  EXPECT_EQ(fetched.body, Pattern(204800));
  EXPECT_GT(Clock::now() - started, 1500ms);
}

void StopService(ServiceRig& rig) {
  const pid_t pid = rig.ServicePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return !rig.services().IsRunning(driver::kServiceName); }))
      << rig.Log();
}

TEST(ServiceOperations, ARestartShapesByTheConfigurationLastSent) {
  WebServer web;
  ServiceRig rig;
  rig.Start(web.port(), 100);
  ExpectShapedDownload(rig.proxy_port(), rig);

  StopService(rig);
  // Started again without a block, as a boot or `systemctl restart` does.
  ASSERT_EQ(rig.channel().LoadDriver(driver::kServiceName, rig.bin()), driver::kDone) << rig.Log();
  ExpectShapedDownload(rig.proxy_port(), rig);
  EXPECT_NE(rig.Log().find("shaping by the configuration kept in"), std::string::npos) << rig.Log();
}

TEST(ServiceOperations, AFreshServiceSaysHowToGiveItAConfigurationAndSumsUpItsFailures) {
  WebServer web;
  // The requests come within the first interval, which begins with the service.
  ServiceRig rig("log_interval = 3\n");
  ASSERT_EQ(rig.channel().LoadDriver(driver::kServiceName, rig.bin()), driver::kDone) << rig.Log();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(rig.proxy_port(), "a.test", "/bytes/10").status, 502);
  EXPECT_NE(rig.Log().find("tarnovelle-ctl apply"), std::string::npos) << rig.Log();
  // One line for the three, by cause, at the end of the interval.
  ASSERT_TRUE(
      Eventually([&] { return rig.Log().find("upstream failures") != std::string::npos; }, 8s))
      << rig.Log();
  const std::string log = rig.Log();
  EXPECT_NE(log.find("3 5xx answers of the proxy's own (502, 504); upstream failures: no_port 3"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("upstream failures"), log.rfind("upstream failures")) << log;
}

void WriteSettings(const ServiceRig& rig, const std::string& text) {
  // The admin listener takes a free port, as in the rig's own file, so that a reload keeps it.
  std::ofstream(rig.bin() + "quenlarbix.conf") << "admin_listen = 127.0.0.1:0\n" << text;
}

TEST(ServiceOperations, AReloadMovesTheListenerAndTheDownloadUnderWayCompletes) {
  WebServer web;
  ServiceRig rig;
  rig.Start(web.port(), 100);
  const std::uint16_t old_port = rig.proxy_port();
  // Two seconds at the site's limit: long enough to be under way when the signal comes.
  auto download =
      std::async(std::launch::async, [&] { return Get(old_port, "a.test", "/bytes/204800", 30s); });
  std::this_thread::sleep_for(500ms);

  const std::uint16_t new_port = FreePort();
  WriteSettings(rig,
                "listen_address = 127.0.0.1\nlisten_port = " + std::to_string(new_port) + "\n");
  ASSERT_EQ(kill(rig.ServicePid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return rig.Log().find("reloaded") != std::string::npos; }))
      << rig.Log();
  EXPECT_TRUE(Get(new_port, "a.test", "/bytes/1000").complete()) << rig.Log();
  EXPECT_LT(Connect(old_port), 0) << "the old listener is closed";

  const Fetched fetched = download.get();
  EXPECT_TRUE(fetched.complete()) << rig.Log();
  EXPECT_EQ(fetched.body, Pattern(204800));

  // A file with errors changes nothing and says why.
  WriteSettings(rig, "listen_address = 127.0.0.1\nlisten_port = 1\nlisen_port = 8001\n");
  const Exit checked = RunProgram(rig.Ctl({"check"}), rig.CtlEnvironment());
  EXPECT_EQ(checked.status, 1) << checked.output;
  EXPECT_NE(checked.output.find("quenlarbix.conf:4: unknown key lisen_port"), std::string::npos)
      << checked.output;
  ASSERT_EQ(kill(rig.ServicePid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return rig.Log().find("reload refused") != std::string::npos; }))
      << rig.Log();
  EXPECT_NE(rig.Log().find("quenlarbix.conf:4: unknown key lisen_port"), std::string::npos);
  EXPECT_TRUE(Get(new_port, "a.test", "/bytes/1000").complete()) << rig.Log();

  // So does a port that another program holds; the service stays where it was.
  const int holder = Listen(0);
  WriteSettings(
      rig, "listen_address = 127.0.0.1\nlisten_port = " + std::to_string(PortOf(holder)) + "\n");
  ASSERT_EQ(kill(rig.ServicePid(), SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] {
    const std::string log = rig.Log();
    return log.find("reload refused") != log.rfind("reload refused");
  })) << rig.Log();
  close(holder);
  EXPECT_TRUE(Get(new_port, "a.test", "/bytes/1000").complete()) << rig.Log();

  StopService(rig);
  EXPECT_NE(rig.Log().find("stopping on SIGTERM"), std::string::npos) << rig.Log();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The commands of an administrator through every state that status shows: not registered, running
// and listening, running and not listening, registered and dead.
TEST(ServiceOperations, StartStatusAndStopTellTheTruthInEveryState) {
  WebServer web;
  const int holder = Listen(0);  // another program holds the proxy's port
  ServiceRig rig;
  const auto env = rig.CtlEnvironment();
  WriteSettings(
      rig, "listen_address = 127.0.0.1\nlisten_port = " + std::to_string(PortOf(holder)) + "\n");
  ASSERT_EQ(RunProgram(rig.Ctl({"set", "port", std::to_string(web.port())}), env).status, 0);

  Exit status = RunProgram(rig.Ctl({"status"}), env);
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_TRUE(Has(status.output, "registered: no")) << status.output;

  const Exit start = RunProgram(rig.Ctl({"start"}), env);
  EXPECT_EQ(start.status, 1) << start.output;
  EXPECT_TRUE(Has(start.output, "visitors cannot reach it: cannot listen on 127.0.0.1 port " +
                                    std::to_string(PortOf(holder)) + ": Address already in use"))
      << start.output;
  status = RunProgram(rig.Ctl({"status"}), env);
  EXPECT_EQ(status.status, 1) << status.output;
  EXPECT_TRUE(Has(status.output, "listening: no: cannot listen")) << status.output;
  EXPECT_TRUE(Has(status.output, "configuration: since ")) << status.output;

  // The port comes free: the service takes it on its own within a few seconds.
  close(holder);
  ASSERT_TRUE(Eventually([&] { return RunProgram(rig.Ctl({"status"}), env).status == 0; }, 10s))
      << rig.Log();
  status = RunProgram(rig.Ctl({"status", "--json"}), env);
  EXPECT_TRUE(Has(status.output, "\"listening\": true")) << status.output;
  EXPECT_TRUE(Has(status.output, "\"server_port\": \"" + std::to_string(web.port()) + "\""))
      << status.output;
  EXPECT_TRUE(Has(status.output, "\"manager\": \"local\"")) << status.output;

  // Dead but registered: status says so, and stop still takes the registration away.
  const pid_t pid = rig.ServicePid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !rig.services().IsRunning(driver::kServiceName); }));
  status = RunProgram(rig.Ctl({"status"}), env);
  EXPECT_TRUE(Has(status.output, "registered: yes")) << status.output;
  EXPECT_TRUE(Has(status.output, "running: no")) << status.output;
  const Exit stop = RunProgram(rig.Ctl({"stop"}), env);
  EXPECT_EQ(stop.status, 0) << stop.output << rig.Log();
  EXPECT_FALSE(rig.services().IsRunning(driver::kServiceName));
  EXPECT_FALSE(std::filesystem::exists(rig.services().RegistrationPath(driver::kServiceName)));
  EXPECT_EQ(RunProgram(rig.Ctl({"stop"}), env).status, 1) << "nothing left to stop";
}

// The workers as `top` and /proc show them: one thread each, a reload that keeps them all, and a
// stop that ends them with the process.
TEST(ServiceOperations, FourWorkersShapeReloadAndStopTogether) {
  WebServer web;
  ServiceRig rig("workers = 4\n");
  rig.Start(web.port(), 100);
  const pid_t pid = rig.ServicePid();
  const auto workers = [pid] {
    int count = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      count += ReadText(task.path() / "comm").starts_with("quenlarbix-w");
    }
    return count;
  };
  EXPECT_EQ(workers(), 4);
  EXPECT_NE(rig.Log().find("4 workers"), std::string::npos) << rig.Log();
  ExpectShapedDownload(rig.proxy_port(), rig);

  const std::string listen =
      "listen_address = 127.0.0.1\nlisten_port = " + std::to_string(rig.proxy_port()) + "\n";
  WriteSettings(rig, listen + "workers = 4\nidle_timeout = 30\n");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Has(rig.Log(), "reloaded"); })) << rig.Log();
  WriteSettings(rig, listen + "workers = 2\n");
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(Eventually([&] { return Has(rig.Log(), "reload refused"); })) << rig.Log();
  EXPECT_TRUE(Has(rig.Log(), "workers cannot change while the service runs")) << rig.Log();
  EXPECT_EQ(workers(), 4);
  ExpectShapedDownload(rig.proxy_port(), rig);

  StopService(rig);
  // The line comes after the pid file lets go, which is what StopService waits for.
  EXPECT_TRUE(Eventually([&] { return Has(rig.Log(), "stopped"); })) << rig.Log();
}

}  // namespace
}  // namespace tarnovelle::fault
