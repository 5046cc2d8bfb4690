// The service as an administrator runs it, with no controller between the steps: a restart shapes
// by the rules last sent.
#include <gtest/gtest.h>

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

TEST(ServiceOperations, AFreshServiceSaysHowToGiveItAConfiguration) {
  WebServer web;
  ServiceRig rig;
  ASSERT_EQ(rig.channel().LoadDriver(driver::kServiceName, rig.bin()), driver::kDone) << rig.Log();
  EXPECT_EQ(Get(rig.proxy_port(), "a.test", "/bytes/10").status, 502);
  EXPECT_NE(rig.Log().find("tarnovelle-ctl apply"), std::string::npos) << rig.Log();
}

}  // namespace
}  // namespace tarnovelle::fault
