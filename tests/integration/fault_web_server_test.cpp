// The Web server fails under shaped traffic: it dies in the middle of responses, or cuts one
// response short. Clients see their connections end instead of hanging, the other clients are
// served, the service keeps answering its device, and once the Web server is back new requests
// succeed.
#include <gtest/gtest.h>

#include <future>

#include "fault_support.h"

namespace tarnovelle::fault {
namespace {

constexpr std::size_t kLarge = 200'000'000;  // far more than any buffer on the way

void ExpectTheServiceAnswers(ServiceRig& rig) {
  EXPECT_EQ(rig.channel().SendControl(driver::DriverProbe, nullptr, 0), 0);
  driver::TrafficStats stats{};
  EXPECT_EQ(rig.channel().ReadControl(driver::DriverReadStats, &stats, sizeof stats), 692);
}

TEST(FaultWebServer, DyingMidResponseEndsTheClientsConnectionsAndComesBack) {
  auto web = std::make_unique<WebServer>();
  ASSERT_TRUE(web->running());
  const std::uint16_t web_port = web->port();
  ServiceRig rig;
  // Fast enough that what the kernel still holds for the proxy after the crash drains soon.
  rig.Start(web_port, 8192);

  std::vector<std::future<Fetched>> downloads;
  for (int i = 0; i < 3; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] {
      return Get(rig.proxy_port(), "a.test", "/bytes/" + std::to_string(kLarge), 60s);
    }));
  }
  std::this_thread::sleep_for(1500ms);
  web->Kill();

  for (auto& download : downloads) {
    const Fetched fetched = download.get();
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.ended) << "the client must see its connection end";
    EXPECT_FALSE(fetched.timed_out);
    EXPECT_GT(fetched.body.size(), 0u);
    EXPECT_LT(fetched.body.size(), kLarge);
    EXPECT_EQ(fetched.body, Pattern(fetched.body.size())) << "what came is what the server sent";
  }
  ExpectTheServiceAnswers(rig);
  EXPECT_EQ(Get(rig.proxy_port(), "a.test", "/bytes/10", 10s).status, 502) << "nobody to ask";

  web = std::make_unique<WebServer>(web_port);
  ASSERT_TRUE(web->running());
  const Fetched after = Get(rig.proxy_port(), "a.test", "/bytes/300000", 30s);
  EXPECT_TRUE(after.complete());
  EXPECT_EQ(after.body, Pattern(300000));
  ExpectTheServiceAnswers(rig);
}

TEST(FaultWebServer, OneResponseCutShortLeavesTheOtherClientsAlone) {
  WebServer web;
  ASSERT_TRUE(web.running());
  ServiceRig rig;
  rig.Start(web.port(), 512);

  auto others = std::async(std::launch::async, [&] {
    std::vector<Fetched> fetched;
    for (int i = 0; i < 3; ++i)
      fetched.push_back(Get(rig.proxy_port(), "a.test", "/bytes/600000", 60s));
    return fetched;
  });
  auto other_site = std::async(
      std::launch::async, [&] { return Get(rig.proxy_port(), "b.test", "/bytes/2000000", 60s); });
  std::this_thread::sleep_for(300ms);
  const Fetched cut = Get(rig.proxy_port(), "a.test", "/abort/400000", 60s);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.ended);
  EXPECT_LT(cut.body.size(), cut.announced);
  EXPECT_EQ(cut.body, Pattern(cut.body.size()));

  for (const Fetched& fetched : others.get()) {
    EXPECT_TRUE(fetched.complete());
    EXPECT_EQ(fetched.body, Pattern(600000));
  }
  const Fetched unknown_host = other_site.get();
  EXPECT_TRUE(unknown_host.complete());
  EXPECT_EQ(unknown_host.body, Pattern(2000000));
  ExpectTheServiceAnswers(rig);
}

}  // namespace
}  // namespace tarnovelle::fault
