// What only a real desktop shows: the window manager's close box and stacking bands, the icon in a
// real notification area, and clicks that reach it through the X server.
#include <gtest/gtest.h>

#include <QDialog>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "real_desktop.h"
#include "shell/Unit_about.h"
#include "shell/Unit_main.h"
#include "shell/qt_window_order.h"
#include "shell_rig.h"
#include "ui_Form_about.h"

namespace tarnovelle::testing {
namespace {

using shell::TForm_main;

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    if (!OnRealDesktop()) GTEST_SKIP() << kNeedsRealDesktop;
    ASSERT_TRUE(WaitForTray()) << "no notification area";
  }

  // The icon's place on the screen once the notification area has taken it in; empty when it
  // has not.
  static QRect TrayIconPlace(TForm_main& form) {
    QRect place;
    const bool inside = QTest::qWaitFor(
        [&] {
          place = form.tray().icon()->geometry();
          return !place.isEmpty() && TrayArea().contains(place);
        },
        10000);
    return inside ? place : QRect();
  }

  // Shown and framed by the window manager.
  static bool Framed(QWidget& window) {
    return QTest::qWaitFor([&] { return window.isVisible(); }, 10000) &&
           QTest::qWaitForWindowExposed(&window, 10000) &&
           QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, 10000);
  }

  static bool Above(const QWidget& window) {
    return NetWmState(window).contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
  }
};

TEST_F(Desktop, TheCloseBoxAndAltF4HideTheWindowAndATrayClickBringsItBack) {
  Rig rig;
  TForm_main form(rig.core);
  form.Timer_routine().stop();  // the graphs move on only as the window is shown
  ASSERT_TRUE(Framed(form));
  const QRect icon = TrayIconPlace(form);
  ASSERT_FALSE(icon.isEmpty()) << "the icon is not in the notification area";

  // openbox's close box is the last button of the title bar, at its right end.
  const QRect frame = form.frameGeometry();
  const int title_bar = form.geometry().top() - frame.top();
  const QPoint close_box(frame.right() - title_bar / 2 - 2, frame.top() + title_bar / 2);
  // Either way back: a click, and a double click (whose second press Qt reports apart).
  struct Close {
    const char* how;
    std::function<void()> act;
    int clicks;
  };
  for (const Close& close : {Close{"close box", [&] { ClickAt(close_box); }, 1},
                             Close{"Alt+F4", [] { PressKeys("alt+F4"); }, 2}}) {
    SCOPED_TRACE(close.how);
    close.act();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, 10000));
    EXPECT_FALSE(rig.Called("DriverStop")) << "the program goes on";
    EXPECT_TRUE(form.tray().icon()->isVisible());
    EXPECT_TRUE(ManagedWindowsOfThisProcess().isEmpty());

    const int samples = form.history().RingIndex;
    ClickAt(icon.center(), 1, close.clicks);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isVisible(); }, 10000));
    ASSERT_TRUE(Framed(form));
    EXPECT_EQ(form.history().RingIndex, (samples + 1) % shell::kHistorySize);
  }
}

TEST_F(Desktop, StartMinimisedShowsOnlyTheTrayIcon) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core);
  const QRect icon = TrayIconPlace(form);
  ASSERT_FALSE(icon.isEmpty()) << "the icon is not in the notification area";
  QTest::qWait(300);  // time for a window to be mapped, were one on its way
  EXPECT_TRUE(ManagedWindowsOfThisProcess().isEmpty());
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());

  ClickAt(icon.center());
  ASSERT_TRUE(Framed(form));
  EXPECT_EQ(ManagedWindowsOfThisProcess(), QList<WId>{form.windowHandle()->winId()});
}

TEST_F(Desktop, AlwaysOnTopSetsAndClearsAboveOnEveryWindow) {
  shell::QtWindowOrder order;
  Rig rig(&order);
  rig.PutOptions(0, 0, /*always_on_top=*/1);
  TForm_main form(rig.core);
  shell::TForm_about about;
  about.show();
  QDialog dialog;  // the configuration dialogs are windows of the same kind
  dialog.show();
  const std::vector<QWidget*> windows{&form, &about, &dialog};
  for (QWidget* window : windows) ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));

  const auto all_above = [&](bool above) {
    return QTest::qWaitFor(
        [&] {
          for (QWidget* window : windows) {
            if (Above(*window) != above) return false;
          }
          return true;
        },
        10000);
  };
  const auto states = [&] {
    std::string text;
    for (QWidget* window : windows) {
      text += window->metaObject()->className() + std::string(": ") +
              NetWmState(*window).join(' ').toStdString() + "; ";
    }
    return text;
  };
  EXPECT_TRUE(all_above(true)) << states();
  order.SetAlwaysOnTop(false);
  EXPECT_TRUE(all_above(false)) << states();
  order.SetAlwaysOnTop(true);
  EXPECT_TRUE(all_above(true));

  // A window shown later comes up in the band.
  QDialog later;
  later.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&later, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Above(later); }, 10000));
  // And the band stays where the window is placed.
  EXPECT_EQ(form.pos(), QPoint(467, 301));
}

TEST_F(Desktop, TheAboutWindowClosesWithEnterInEitherBand) {
  shell::QtWindowOrder order;
  shell::TForm_about about;  // made before the band changes, as the program makes it
  for (const bool on_top : {false, true, false}) {
    SCOPED_TRACE(on_top);
    order.SetAlwaysOnTop(on_top);
    bool closed = false;
    QTimer::singleShot(0, &about, [&] {
      ASSERT_TRUE(QTest::qWaitForWindowActive(&about, 10000));
      EXPECT_EQ(about.focusWidget(), about.ui().BitBtn_ok);
      PressKeys("Return");
      closed = QTest::qWaitFor([&] { return !about.isVisible(); }, 5000);
      if (!closed) about.ui().BitBtn_ok->click();
    });
    about.ShowModal();
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace tarnovelle::testing
