// The main window's face and commands: its definition, the tray clicks, the help and about
// windows, the dialog hooks, and keeping the program's windows on top.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTreeWidget>

#include "real_desktop.h"
#include "shell/Unit_about.h"
#include "shell/Unit_main.h"
#include "shell/program_icon.h"
#include "shell/qt_window_order.h"
#include "shell/web_addresses.h"
#include "shell_rig.h"
#include "ui_Form_about.h"
#include "ui_Form_main.h"

namespace tarnovelle::testing {
namespace {

using shell::TForm_about;
using shell::TForm_main;
using shell::TrayButton;

// Lets the form take the tray as present on a display that has none, such as the offscreen one.
auto TrayPresent() {
  return [] { return true; };
}

// The entries of a menu as captions, "-" for a separator, "(off)" after a disabled entry.
QStringList Entries(const QMenu* menu) {
  QStringList entries;
  for (const QAction* action : menu->actions()) {
    // Captions keep their ampersand, the mark of the access key, so the expected lists carry it as
    // well.
    entries << (action->isSeparator() ? QStringLiteral("-")
                                      : action->text() + (action->isEnabled() ? "" : "(off)"));
  }
  return entries;
}

TEST(MainWindow, DefinitionGivesCaptionSizeMenusAndList) {
  Rig rig;
  TForm_main form(rig.core, TrayPresent());
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Tarnovelle V1.01"));
  EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "fixed size";
  EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  // The client area of 244 x 201 lies below the menu bar.
  EXPECT_EQ(form.centralWidget()->size(), QSize(244, 181));
  EXPECT_EQ(form.statusBar()->geometry(), QRect(0, form.height() - 20, 244, 20));
  // The 201 pixels are the 181 of the central widget and the 20 of the status bar; the menu bar
  // comes on top of them.
  EXPECT_EQ(form.height() - form.menuBar()->height(), 201);
  EXPECT_EQ(form.font().pixelSize(), 12);
  EXPECT_EQ(form.font().families().value(0), QString::fromUtf8("宋体"));
  EXPECT_TRUE(form.font().families().contains(QStringLiteral("Noto Sans CJK SC")));

  const QStringList menus = {form.ui().Menu_Shaper->title(), form.ui().Menu_Tools->title(),
                             form.ui().Menu_Help->title()};
  EXPECT_EQ(menus, (QStringList{"带宽整形", "工具", "帮助"}));
  EXPECT_EQ(Entries(form.ui().Menu_Shaper),
            (QStringList{"规则(&R)", "选项(&O)", "-", "退出(&X)", "卸载退出(&U)"}));
  EXPECT_EQ(Entries(form.ui().Menu_Tools), (QStringList{"统计(&S)(off)"}));
  EXPECT_EQ(Entries(form.ui().Menu_Help), (QStringList{"在线帮助(&H)", "-", "关于(&A)"}));
  EXPECT_EQ(Entries(&form.tray().menu()), (QStringList{"显示(D)", "-", "退出(&X)"}));

  QTreeWidget* list = form.ui().ListView_mon;
  EXPECT_EQ(list->geometry(), QRect(0, 51, 244, 130));
  EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("站点名称"));
  EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("外出流速 (KB/s)"));
  EXPECT_EQ(list->header()->sectionSize(0), 120);
  EXPECT_EQ(list->header()->sectionSize(1), 115);
  // Each graph is 120 pixels wide, as many as the history keeps samples, and the two meet at 2 +
  // 120 = 122.
  EXPECT_EQ(form.ui().Image_dl->geometry(), QRect(2, 8, 120, 39));
  EXPECT_EQ(form.ui().Image_ul->geometry(), QRect(122, 8, 120, 39));
  EXPECT_EQ(form.ui().Label_tag_tx->palette().color(QPalette::WindowText),
            QColor(0x50, 0x5A, 0x50));
}

TEST(MainWindow, TrayIconCarriesTheTipAndTheProgramIcon) {
  Rig rig;
  TForm_main form(rig.core, TrayPresent());
  ASSERT_NE(form.tray().icon(), nullptr);
  EXPECT_EQ(form.tray().icon()->toolTip(), QStringLiteral("Tarnovelle"));
  const QList<QSize> sizes = form.tray().icon()->icon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(16, 16)));
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  // The icon is drawn, not blank: its middle column holds more than one colour.
  const QImage small = shell::DrawProgramIcon(16).toImage();
  // Holds each colour once, so the 16 pixels read below need at least three different values to
  // pass.
  QSet<QRgb> colours;
  for (int y = 0; y < 16; ++y) colours.insert(small.pixel(8, y));
  EXPECT_GT(colours.size(), 2);
}

TEST(MainWindow, TrayIconIsShownInARealNotificationArea) {
  EnsureApplication();
  if (OnRealDesktop()) WaitForTray();  // the tray may still be starting
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    GTEST_SKIP() << "no system tray on this display (offscreen); run under Xvfb with trayer";
  }
  Rig rig;
  // Made without the second argument, so the form's own check for a tray decides.
  TForm_main form(rig.core);
  EXPECT_TRUE(form.tray().icon()->isVisible());
}

// Showing the window is what records the sample: the count goes from 0 to 1 on the first click and
// stays there on the second, when the window is already up.
TEST(TrayClick, LeftShowsTheHiddenWindowAndRecordsOneSample) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core, TrayPresent());
  ASSERT_FALSE(form.isVisible());
  form.TrayIconClick(TrayButton::kLeft);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.history().RingIndex, 1);
  form.TrayIconClick(TrayButton::kLeft);
  EXPECT_EQ(form.history().RingIndex, 1) << "already visible: nothing recorded";
  // Qt still counts a minimized window as visible, so here the click has to restore it and not
  // only raise it.
  form.showMinimized();
  form.TrayIconClick(TrayButton::kLeft);
  EXPECT_FALSE(form.isMinimized());
}

TEST(TrayClick, RightOpensTheMenuUnlessADialogIsInFront) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core, TrayPresent());
  form.TrayIconClick(TrayButton::kRight);
  EXPECT_TRUE(form.tray().menu().isVisible()) << "hidden window: the menu opens";
  form.tray().menu().hide();

  TForm_about about;
  form.SetAboutWindow(&about);
  form.PopMenu_showClick();
  // Starts as true so that the final check fails unless the timer below really ran and found the
  // menu closed.
  bool menu_opened = true;
  bool about_was_up = false;
  // Menu_AboutClick returns only when the dialog has closed, so it is started from the event loop.
  // The 100 ms timer then fires inside the dialog's own loop, tries the right click and closes the
  // dialog with OK. Both use locals by reference, which is why the test waits for them here.
  QTimer::singleShot(0, &form, [&] { form.Menu_AboutClick(); });
  QTimer::singleShot(100, &about, [&] {
    about_was_up = about.isVisible();
    form.TrayIconClick(TrayButton::kRight);
    menu_opened = form.tray().menu().isVisible();
    about.ui().BitBtn_ok->click();
  });
  ASSERT_TRUE(WaitFor([&] { return about_was_up && !about.isVisible(); }));
  EXPECT_FALSE(menu_opened);

  // With the dialog gone the main window is in front again, focused or not.
  form.TrayIconClick(TrayButton::kRight);
  EXPECT_TRUE(form.tray().menu().isVisible());
  form.tray().menu().hide();

  QWidget other;  // another window of the program in front: only brought forward
  other.show();
  other.activateWindow();
  // Activation comes through the window system and can take a while, so the click waits until the
  // other window is the active one.
  ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == &other; }));
  form.TrayIconClick(TrayButton::kRight);
  EXPECT_FALSE(form.tray().menu().isVisible());
}

TEST(TrayMenu, ShowBringsTheWindowBackFromHiddenAndMinimized) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core, TrayPresent());
  form.ui().PopMenu_show->trigger();
  EXPECT_TRUE(form.isVisible());
  form.showMinimized();
  form.ui().PopMenu_show->trigger();
  EXPECT_FALSE(form.isMinimized());
}

TEST(HelpAndAbout, OnlineHelpOpensTheHelpAddress) {
  Rig rig;
  // Has to exist before the entry is triggered, so that the address is recorded.
  UrlRecorder recorder;
  TForm_main form(rig.core, TrayPresent());
  form.ui().Menu_Topic->trigger();
  EXPECT_EQ(recorder.urls, QStringList{QString::fromUtf8(shell::kHelpAddress)});
  // The line above compares with the program's own constant and would follow a change of it; the
  // fixed ending here does not.
  EXPECT_TRUE(recorder.urls.value(0).endsWith(QStringLiteral("/tarnovelle/help.htm")));
}

TEST(HelpAndAbout, AboutShowsItsLinesOpensTheLinkAndClosesWithOk) {
  Rig rig;
  UrlRecorder recorder;
  TForm_main form(rig.core, TrayPresent());
  TForm_about about;
  form.SetAboutWindow(&about);

  // Proves that the timer's checks ran at all; expectations in a lambda that is never called
  // cannot fail.
  bool checked = false;
  // Set before the trigger, which blocks until the about window closes; the timer fires in that
  // window's loop.
  QTimer::singleShot(50, &about, [&] {
    EXPECT_TRUE(about.isModal());
    EXPECT_EQ(about.windowTitle(), QString::fromUtf8("关于"));
    EXPECT_EQ(about.size(), QSize(281, 161));
    EXPECT_EQ(about.ui().Memo_ver->document()->blockCount(), 5);
    EXPECT_TRUE(about.ui().Memo_ver->isReadOnly());
    EXPECT_EQ(about.ui().Label_link->text(), QString::fromUtf8(shell::kMakerAddress));
    // Blocks count from 0, so 4 is the last of the five lines.
    EXPECT_EQ(about.ui().Memo_ver->document()->findBlockByNumber(4).text(),
              QString::fromUtf8(shell::kMakerAddress));
    EXPECT_EQ(about.ui().BitBtn_ok->text(), QString::fromUtf8("确定"));
    QTest::mouseClick(about.ui().Label_link, Qt::LeftButton);
    checked = true;
    QTest::mouseClick(about.ui().BitBtn_ok, Qt::LeftButton);
  });
  form.ui().Menu_About->trigger();  // returns when the about window has closed
  EXPECT_TRUE(checked);
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(recorder.urls, QStringList{QString::fromUtf8(shell::kMakerAddress)});
}

TEST(DialogHooks, RulesAndOptionsOpenWhatIsWiredAndNothingBefore) {
  Rig rig;
  TForm_main form(rig.core, TrayPresent());
  // No opener is set yet, so both entries have to do nothing.
  form.ui().Menu_Rules->trigger();
  form.ui().Menu_Options->trigger();
  int rules = 0;
  int options = 0;
  form.SetRulesDialogOpener([&] { ++rules; });
  form.SetOptionsDialogOpener([&] { ++options; });
  form.ui().Menu_Rules->trigger();
  form.ui().Menu_Options->trigger();
  // Triggered twice so that the two counts differ and swapped hooks would show.
  form.ui().Menu_Options->trigger();
  EXPECT_EQ(rules, 1);
  EXPECT_EQ(options, 2);
  EXPECT_TRUE(form.isVisible());
}

TEST(WindowOrder, EveryWindowChangesBandWherePlacedAndAsVisibleAsItWas) {
  EnsureApplication();
  shell::QtWindowOrder order;
  QWidget shown;
  shown.move(40, 50);
  shown.show();
  // Changing the window flags of a shown widget makes Qt hide it, and its place can be lost; the
  // position is compared with this after each change.
  const QPoint place = shown.pos();
  QWidget hidden;
  QMenu popup;

  order.SetAlwaysOnTop(true);
  EXPECT_TRUE(shown.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(hidden.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(popup.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(shown.isVisible());
  EXPECT_FALSE(hidden.isVisible());
  EXPECT_EQ(shown.pos(), place);
  ASSERT_NE(shown.windowHandle(), nullptr);
  // The widget's flags and those of the native window are held separately; the window system goes
  // by the latter.
  EXPECT_TRUE(shown.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));

  QDialog later;  // made after the change: it gets the band as it is shown
  later.show();
  EXPECT_TRUE(later.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  order.SetAlwaysOnTop(false);
  for (QWidget* w : {static_cast<QWidget*>(&shown), &hidden, static_cast<QWidget*>(&later)}) {
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }
  EXPECT_TRUE(shown.isVisible());
  EXPECT_FALSE(hidden.isVisible());
  EXPECT_EQ(shown.pos(), place);
}

TEST(HelpAndAbout, AboutOpensWithOkInFocusAndEnterClosesIt) {
  EnsureApplication();
  shell::QtWindowOrder order;
  TForm_about about;
  // The same dialog is shown once in each band, so a change of flags between the two shows must
  // not cost OK its focus.
  for (const bool on_top : {false, true}) {
    order.SetAlwaysOnTop(on_top);
    QWidget* focused = nullptr;
    QTimer::singleShot(50, &about, [&] {
      focused = about.focusWidget();
      // With no focused widget the key goes to the dialog itself, so a null pointer is not passed
      // on.
      QTest::keyClick(focused != nullptr ? focused : &about, Qt::Key_Return);
      // Ends the dialog when the key left it open, as ShowModal below would not return otherwise.
      if (about.isVisible()) about.ui().BitBtn_ok->click();
    });
    about.ShowModal();
    EXPECT_EQ(focused, about.ui().BitBtn_ok) << on_top;
    EXPECT_TRUE(QTest::qWaitFor([&] { return !about.isVisible(); }, 1000));
  }
}

TEST(WindowOrder, AlwaysOnTopOptionHoldsForTheMainWindowAndEachShow) {
  EnsureApplication();
  // Declared before the rig, which hands it to the platform services, so it outlives both the rig
  // and the form.
  shell::QtWindowOrder order;
  Rig rig(&order);
  rig.PutOptions(0, 0, /*always_on_top=*/1);
  TForm_main form(rig.core, TrayPresent());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

  TForm_about about;
  about.show();
  EXPECT_TRUE(about.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  about.hide();

  // Whatever took the window out of the band, showing it puts it back.
  form.hide();
  // Takes the band away while the form is hidden; the option is still on, so the next show has to
  // set the flag again.
  order.SetAlwaysOnTop(false);
  form.show();
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

}  // namespace
}  // namespace tarnovelle::testing
