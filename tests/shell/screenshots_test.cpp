// The main window at work, for the documentation: run with TARNOVELLE_SCREENSHOT_DIR set, on a
// desktop (scripts/x-session.sh) for the real fonts and X11 style.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <cstdlib>

#include "common/code_page.h"
#include "common/text_field.h"
#include "shell/Unit_main.h"
#include "shell_rig.h"

namespace tarnovelle::testing {
namespace {

TEST(Screenshots, MainWindowAtWork) {
  const char* dir = std::getenv("TARNOVELLE_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "TARNOVELLE_SCREENSHOT_DIR not set";
  ASSERT_TRUE(QDir().mkpath(QString::fromLocal8Bit(dir)));

  Rig rig;
  settings::RuleTable table = TableWithSites(2);
  WriteTextField(table.sites[0].name, Utf8ToCp936("站点example.com"));
  WriteTextField(table.sites[1].name, Utf8ToCp936("下载站"));
  table.sites[0].limit = 150u << 10;
  table.sites[1].limit = 120u << 10;
  rig.PutRules(table);
  shell::TForm_main form(rig.core);
  form.Timer_routine().stop();  // the two minutes below stand in for its ticks

  // Two minutes of traffic: the default site near its 150 KB/s from the start, the download
  // site near its 120 KB/s from the second third on, small uploads coming in.
  std::uint32_t noise = 12345;
  const auto jitter = [&](std::uint32_t spread) {
    noise = noise * 1103515245u + 12345u;
    return (noise >> 16) % spread;
  };
  for (int second = 0; second < shell::kHistorySize; ++second) {
    driver::TrafficStats stats{};
    stats.site_out_rates[0] = (140u << 10) + jitter(20u << 10);
    stats.site_out_rates[1] = second < 40 ? 0 : (112u << 10) + jitter(16u << 10);
    stats.total_out_rate = stats.site_out_rates[0] + stats.site_out_rates[1];
    stats.total_in_rate = (18u << 10) + jitter(14u << 10);
    rig.SetStats(stats);
    form.Timer_routineTimer();
  }
  QTest::qWait(150);  // let it paint with its final fonts
  EXPECT_TRUE(form.grab().save(QString::fromLocal8Bit(dir) + "/main-window.png"));
}

}  // namespace
}  // namespace tarnovelle::testing
