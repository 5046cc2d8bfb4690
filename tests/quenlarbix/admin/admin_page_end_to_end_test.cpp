// The status page in a real browser: headless Chromium loads it from the admin listener while
// shaped downloads run through the proxy, and reads from the page what a visitor would see.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "admin_fixture.h"
#include "chromium_page.h"

namespace quenlarbix::admin::testing {
namespace {

TEST_F(AdminTest, TheStatusPageShowsASiteAtItsLimitAndItsGraphsScroll) {
  if (ChromiumPage::Program().empty()) GTEST_SKIP() << "chromium is not installed";
  constexpr std::uint32_t kLimit = 200 * 1024;
  StartShaped(kLimit);
  if (HasFatalFailure()) return;

  // Two downloads share a.test's limit, one goes to the site with the Chinese name (its host
  // in the records' code page, as a visitor's browser would not send it but a test may), and
  // an upload moves the incoming graph (curl sends it in bursts of 64 KB). Each lasts about as long
  // as the test looks or longer.
  const std::string cp936_host = tarnovelle::Utf8ToCp936(kChineseSite);
  const auto upload = dir_ / "upload";
  std::ofstream(upload, std::ios::binary) << std::string(400 << 10, 'u');
  std::vector<std::thread> load;
  for (const std::string& options :
       {std::string("-H 'Host: a.test'"), std::string("-H 'Host: a.test'"),
        "-H 'Host: " + cp936_host + "'"}) {
    load.emplace_back([this, options] { Curl("/bytes/" + std::to_string(8 << 20), options); });
  }
  load.emplace_back([this, upload] {
    Curl("/bytes/1", "-H 'Host: a.test' --limit-rate 48k -H 'Expect:' -T " + upload.string());
  });

  ChromiumPage page("http://127.0.0.1:" + std::to_string(admin_port_) + "/", dir_ / "profile");
  ASSERT_TRUE(page.Attach());
  const std::string row = "document.querySelector('#sites tr[data-site=\"a.test\"]')";
  nlohmann::json ready;
  for (int i = 0; i < 100 && ready != true; ++i) {
    ready = page.Evaluate(row + " !== null");
    if (ready != true) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ready, true) << "the page never drew its site rows";
  // The meter's window is a second; give the downloads two to fill it at the limit.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const auto graphs = [&] {
    return page.Evaluate(
        "['out', 'in'].map(g => { const s = document.getElementById('graph-' + g);"
        " return {ticks: Number(s.dataset.ticks), bars: s.innerHTML}; })");
  };
  const auto before = graphs();
  const auto site = page.Evaluate(
      "[...document.querySelectorAll('#sites tr[data-site]')].map(r =>"
      " [r.dataset.site, r.querySelector('.rate').textContent,"
      " r.querySelector('.limit').textContent])");
  ASSERT_EQ(site.size(), 2u) << site.dump();
  EXPECT_EQ(site[0][0], "a.test");
  EXPECT_EQ(site[1][0], kChineseSite);
  EXPECT_EQ(site[0][2], "200.0");
  const double rate = std::stod(site[0][1].get<std::string>());
  EXPECT_NEAR(rate, 200.0, 20.0) << site.dump();
  EXPECT_EQ(site[1][2], "64.0");
  EXPECT_NEAR(std::stod(site[1][1].get<std::string>()), 64.0, 6.4) << site.dump();

  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto after = graphs();
  for (std::size_t g = 0; g < 2; ++g) {
    SCOPED_TRACE(g == 0 ? "out" : "in");
    EXPECT_GE(after[g]["ticks"].get<int>(), before[g]["ticks"].get<int>() + 2);
    EXPECT_NE(after[g]["bars"], before[g]["bars"]);
    EXPECT_NE(after[g]["bars"].get<std::string>().find("<rect"), std::string::npos);
  }
  const std::string totals = page.Evaluate("document.getElementById('totals').textContent");
  EXPECT_EQ(totals.rfind("出/进 (KB/s): ", 0), 0u) << totals;

  // A picture for the documentation, when asked for.
  if (const char* shot = std::getenv("QUENLARBIX_STATUS_SCREENSHOT")) {
    std::ofstream(shot, std::ios::binary) << page.Screenshot();
  }

  // The downloads end with the proxy.
  OnLoop([&] {
    admin_.reset();
    engine_.reset();
  });
  for (auto& t : load) t.join();
}

}  // namespace
}  // namespace quenlarbix::admin::testing
