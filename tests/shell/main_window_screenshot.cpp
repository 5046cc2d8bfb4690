// Draws the main window over the fakes with two minutes of made-up traffic and saves it as a PNG,
// for the README: shell_screenshot OUTPUT.png. Run it on a real display (Xvfb) so that the fonts
// and the style are those a user sees.
#include <QApplication>
#include <QPixmap>
#include <cmath>
#include <cstdio>

#include "common/text_field.h"
#include "shell/Unit_main.h"
#include "shell_rig.h"

int main(int argc, char** argv) {
  using namespace tarnovelle;
  if (argc != 2) {
    std::fprintf(stderr, "usage: shell_screenshot OUTPUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  testing::Rig rig;
  settings::RuleTable table{};
  // "站点example.com", "下载站", "图片站" in code page 936, as the rule file holds them.
  const char* names[] = {"\xD5\xBE\xB5\xE3" "example.com", "\xCF\xC2\xD4\xD8\xD5\xBE",
                         "\xCD\xBC\xC6\xAC\xD5\xBE"};
  table.site_count = 3;
  for (int i = 0; i < 3; ++i) WriteTextField(table.sites[i].name, names[i]);
  rig.PutRules(table);
  shell::TForm_main form(rig.core, [] { return true; });

  // A steady site, a download burst in the middle, and requests coming in at a tenth of that.
  for (int t = 0; t < 120; ++t) {
    driver::TrafficStats stats{};
    const double wave = 0.5 + 0.5 * std::sin(t / 9.0);
    stats.site_out_rates[0] = static_cast<std::uint32_t>(61440 + 40960 * wave);
    stats.site_out_rates[1] = t > 70 ? 153600 + (t * 7919 % 20480) : 0;
    stats.site_out_rates[2] = static_cast<std::uint32_t>(20480 + (t * 104729 % 30720));
    stats.total_out_rate = stats.site_out_rates[0] + stats.site_out_rates[1] + stats.site_out_rates[2];
    stats.total_in_rate = stats.total_out_rate / 12 + (t * 31 % 4096);
    rig.SetStats(stats);
    form.Timer_routineTimer();
  }
  QApplication::processEvents();
  if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "shell_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
