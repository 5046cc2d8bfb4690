// The monitor tick over the fakes: the list, the status line, the graphs read back from the
// images' own bitmaps, and what a failed read leaves on screen.
#include <gtest/gtest.h>

#include <QImage>
#include <QTreeWidget>

#include "shell/Unit_main.h"
#include "shell/graph_image.h"
#include "shell_rig.h"
#include "ui_Form_main.h"

namespace tarnovelle::testing {
namespace {

using shell::TForm_main;

// Given to each form in this suite, so the outcome does not depend on whether the machine running
// the tests has a notification area.
auto TrayPresent() {
  return [] { return true; };
}

// Column 1 holds the rate text and column 0 the site's name. The texts come from the widget
// itself, so they are what a user would read.
QStringList RateColumn(TForm_main& form) {
  QStringList texts;
  QTreeWidget* list = form.ui().ListView_mon;
  for (int i = 0; i < list->topLevelItemCount(); ++i) texts << list->topLevelItem(i)->text(1);
  return texts;
}

TEST(MonitorTick, HundredSitesShowTheirRatesAndTheTotals) {
  // Rates in bytes per second and the texts they show as.
  const std::vector<std::pair<std::uint32_t, const char*>> rates = {
      {0, "0.0"},     {51, "0.0"},     {52, "0.1"},
      {1024, "1.0"},  {1536, "1.5"},   {4294967295u, "4194304.0"},
  };
  Rig rig;
  settings::RuleTable table = TableWithSites(100);
  table.dynamic_enabled = 1;  // so that the trigger's step shows
  rig.PutRules(table);
  driver::TrafficStats stats{};
  stats.total_out_rate = 204800;
  stats.total_in_rate = 10240;
  QStringList expected;
  // The six rates repeat over the hundred rows, so row 99 gets entry 99 % 6 = 3, which is 1024 and
  // shows as "1.0". 51 / 1024 = 0.0498 and 52 / 1024 = 0.0508 lie on either side of the rounding
  // step to 0.1.
  for (std::size_t i = 0; i < 100; ++i) {
    stats.site_out_rates[i] = rates[i % rates.size()].first;
    expected << QString::fromUtf8(rates[i % rates.size()].second);
  }
  std::fill(std::begin(stats.unused), std::end(stats.unused), 0xFF);  // never shown
  rig.SetStats(stats);
  TForm_main form(rig.core, TrayPresent());

  QTreeWidget* list = form.ui().ListView_mon;
  ASSERT_EQ(list->topLevelItemCount(), 100);
  EXPECT_EQ(RateColumn(form), QStringList(expected.size(), QStringLiteral("0.0")))
      << "a refill shows 0.0 until the next tick";

  // Calling the handler directly gives exactly one tick with no wait for the timer, which is why
  // the trigger's counter can be compared with 1 below.
  form.Timer_routineTimer();
  EXPECT_EQ(RateColumn(form), expected);
  EXPECT_EQ(list->topLevelItem(99)->text(0), QStringLiteral("site99"));
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("出/进 (KB/s):  200.0 | 10.0"));
  EXPECT_TRUE(rig.Called("DeviceControl(d1,0x432220CC,in=0,out=692)"));
  EXPECT_EQ(rig.core.trigger.tick_counter, 1u) << "the trigger stepped once";
}

TEST(MonitorTick, NoSitesStillUpdatesStatusGraphsAndTrigger) {
  Rig rig;
  settings::RuleTable table = TableWithSites(0);
  table.dynamic_enabled = 1;
  rig.PutRules(table);
  driver::TrafficStats stats{};
  stats.total_out_rate = 1536;
  rig.SetStats(stats);
  TForm_main form(rig.core, TrayPresent());
  // RingIndex is the slot the next sample goes into. It is read after construction because showing
  // the form already records a sample. The tick then writes its total at this slot and moves the
  // index on by one.
  const int ring = form.history().RingIndex;

  form.Timer_routineTimer();
  EXPECT_EQ(form.ui().ListView_mon->topLevelItemCount(), 0);
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("出/进 (KB/s):  1.5 | 0.0"));
  EXPECT_EQ(form.history().RingIndex, ring + 1);
  EXPECT_EQ(form.history().OutHistory[ring], 1536u);
  EXPECT_EQ(rig.core.trigger.tick_counter, 1u);
}

TEST(MonitorTick, FailedReadRepeatsTheLastValues) {
  Rig rig;
  rig.PutRules(TableWithSites(2));
  driver::TrafficStats first{};
  first.total_out_rate = 3072;
  first.total_in_rate = 1024;
  first.site_out_rates[1] = 2048;
  rig.SetStats(first);
  TForm_main form(rig.core, TrayPresent());
  form.Timer_routineTimer();

  // The new reply differs from the first, so if any of it got through the failed read, the texts
  // or the history would show it.
  driver::TrafficStats later{};
  later.total_out_rate = 999999;
  rig.SetStats(later);
  rig.device.FailControl(driver::DriverReadStats);
  form.Timer_routineTimer();

  EXPECT_EQ(RateColumn(form), (QStringList{"0.0", "2.0"}));
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("出/进 (KB/s):  3.0 | 1.0"));
  const auto& history = form.history();
  // The newest sample lies one slot behind RingIndex; adding the size before taking the remainder
  // keeps the result from going negative when the index is 0. The slot before it holds 3072 as
  // well, because the failed tick still records a sample, a repeat of the last good totals.
  const int newest = (history.RingIndex + shell::kHistorySize - 1) % shell::kHistorySize;
  EXPECT_EQ(history.OutHistory[newest], 3072u);
  EXPECT_EQ(history.OutHistory[(newest + shell::kHistorySize - 1) % shell::kHistorySize], 3072u);
}

TEST(MonitorTick, BeforeAnySuccessfulReadEverythingReadsZero) {
  Rig rig;
  rig.PutRules(TableWithSites(3));
  driver::TrafficStats stats{};
  // Nonzero rates are staged although the read fails, so the zeros expected below can only be the
  // form's own starting values.
  stats.total_out_rate = stats.site_out_rates[0] = 4096;
  rig.SetStats(stats);
  rig.device.FailControl(driver::DriverReadStats);
  TForm_main form(rig.core, TrayPresent());
  form.Timer_routineTimer();
  EXPECT_EQ(RateColumn(form), (QStringList{"0.0", "0.0", "0.0"}));
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("出/进 (KB/s):  0.0 | 0.0"));
}

// The height of the bar in column x: the column must be button face above and the bar colour
// below, nothing else; -1 when it is not.
int BarHeightAt(const QImage& image, int x, QColor bar, QColor face) {
  // Counts face pixels down from the top, then bar pixels from there. In a 39 pixel column with 7
  // of face and 32 of bar, top is 7, the second loop ends at 39 and the result is 32. A column of
  // face alone gives 0. A third colour stops the scan early, which gives -1. A null image has
  // height 0 and also gives 0, so a test that expects empty columns must check the size first.
  int y = 0;
  while (y < image.height() && image.pixelColor(x, y) == face) ++y;
  const int top = y;
  while (y < image.height() && image.pixelColor(x, y) == bar) ++y;
  return y == image.height() ? image.height() - top : -1;
}

struct Graphs {
  QImage out;
  QImage in;
  QColor face;
};

// The images are copies of the moment, so read again after a tick. An image without a canvas yet
// comes back as a null QImage.
Graphs Read(TForm_main& form) {
  auto* dl = form.ui().Image_dl;
  auto* ul = form.ui().Image_ul;
  return {dl->HasCanvas() ? dl->Canvas().toImage() : QImage(),
          ul->HasCanvas() ? ul->Canvas().toImage() : QImage(),
          form.palette().color(QPalette::Button)};
}

// Outgoing traffic is drawn in green and incoming in olive.
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kOlive(0x80, 0x80, 0x00);

TEST(Graphs, ShownAtStartBothImagesArePlainButtonFace) {
  Rig rig;
  TForm_main form(rig.core, TrayPresent());
  const Graphs g = Read(form);
  ASSERT_EQ(g.out.size(), QSize(120, 39));
  ASSERT_EQ(g.in.size(), QSize(120, 39));
  for (int x = 0; x < 120; ++x) {
    EXPECT_EQ(BarHeightAt(g.out, x, kGreen, g.face), 0) << x;
    EXPECT_EQ(BarHeightAt(g.in, x, kOlive, g.face), 0) << x;
  }
}

TEST(Graphs, BarsFollowTheScaleAndScrollLeft) {
  Rig rig;
  driver::TrafficStats stats{};
  stats.total_out_rate = 10240;  // raises the scale to 12287: 32 pixels
  stats.total_in_rate = 4266;    // below 5120 / 1.2: the scale stays, 4266 x 39 / 5120 = 32
  rig.SetStats(stats);
  TForm_main form(rig.core, TrayPresent());
  form.Timer_routineTimer();

  Graphs g = Read(form);
  EXPECT_EQ(form.history().OutScale, 12287u);
  EXPECT_EQ(form.history().InScale, 5120u);
  EXPECT_EQ(BarHeightAt(g.out, 119, kGreen, g.face), 32);
  EXPECT_EQ(BarHeightAt(g.in, 119, kOlive, g.face), 32);
  EXPECT_EQ(BarHeightAt(g.out, 118, kGreen, g.face), 0) << "the zero sample of the first show";

  // 8533 is below the scale that 10240 set, so the scale stays at 12287. The older bar therefore
  // keeps its 32 pixels as it moves one column left to 118.
  stats.total_out_rate = 8533;
  stats.total_in_rate = 0;
  rig.SetStats(stats);
  form.Timer_routineTimer();
  g = Read(form);
  EXPECT_EQ(BarHeightAt(g.out, 118, kGreen, g.face), 32);
  EXPECT_EQ(BarHeightAt(g.out, 119, kGreen, g.face), 27) << "8533 x 39 / 12287";
  EXPECT_EQ(BarHeightAt(g.in, 118, kOlive, g.face), 32);
  EXPECT_EQ(BarHeightAt(g.in, 119, kOlive, g.face), 0);
  for (int x = 0; x < 118; ++x) EXPECT_EQ(BarHeightAt(g.out, x, kGreen, g.face), 0) << x;
}

TEST(Graphs, AHugeSampleIsDrawnAtFiveSixthsOfTheHeight) {
  Rig rig;
  driver::TrafficStats stats{};
  // The scale grows to about 1.2 times a sample that exceeds it, so the bar takes 39 / 1.2 = 32.5,
  // cut to 32 pixels. The incoming rate is already the largest 32-bit value, so its scale stops
  // there and the bar fills all 39.
  stats.total_out_rate = 200u * 1024 * 1024;
  stats.total_in_rate = 4294967295u;
  rig.SetStats(stats);
  TForm_main form(rig.core, TrayPresent());
  form.Timer_routineTimer();
  const Graphs g = Read(form);
  EXPECT_EQ(BarHeightAt(g.out, 119, kGreen, g.face), 32);
  EXPECT_EQ(form.history().InScale, 4294967295u);
  EXPECT_EQ(BarHeightAt(g.in, 119, kOlive, g.face), 39) << "the scale could grow no further";
}

TEST(Graphs, HiddenWindowRecordsWithoutDrawingAndShowsItAllLater) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  driver::TrafficStats stats{};
  stats.total_out_rate = 10240;
  rig.SetStats(stats);
  TForm_main form(rig.core, TrayPresent());
  form.Timer_routineTimer();
  form.Timer_routineTimer();
  // No canvas means nothing was drawn while hidden, yet both ticks went into the ring, which
  // started at 0 because no show had added a sample.
  EXPECT_FALSE(form.ui().Image_dl->HasCanvas());
  EXPECT_EQ(form.history().RingIndex, 2);

  form.PopMenu_showClick();  // the show records one more sample of the last tick's totals
  EXPECT_EQ(form.history().RingIndex, 3);
  const Graphs g = Read(form);
  // Two hidden ticks and the sample of the show make three equal bars, in columns 117 to 119;
  // column 116 has no sample behind it.
  for (int x = 117; x < 120; ++x) EXPECT_EQ(BarHeightAt(g.out, x, kGreen, g.face), 32) << x;
  EXPECT_EQ(BarHeightAt(g.out, 116, kGreen, g.face), 0);
}

}  // namespace
}  // namespace tarnovelle::testing
