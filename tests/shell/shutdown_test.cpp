// How the program ends: the close box only puts the window away; the exits, the unload and the
// end of the session run the shutdown and end the event loop.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QSpontaneKeyEvent>
#include <QTimer>
#include <csignal>

#include "shell/Unit_main.h"
#include "shell/termination_signals.h"
#include "shell_rig.h"
#include "ui_Form_main.h"

namespace tarnovelle::testing {
namespace {

using shell::TForm_main;

constexpr const char* kStopRequest = "DeviceControl(d1,0x432220C4,in=0,out=0)";

// A close as the window system delivers it: the close box, Alt+F4, the window menu.
void CloseFromWindowSystem(QWidget& window) {
  QCloseEvent event;
  QSpontaneKeyEvent::setSpontaneous(&event);
  // sendEvent would clear the mark; notify delivers the event as it is.
  QApplication::instance()->notify(&window, &event);
}

// Runs the event loop with the action started from inside it; the loop's exit code, or 99 when
// the loop did not end.
int RunUntilEnd(std::function<void()> action) {
  QTimer::singleShot(0, std::move(action));
  QTimer::singleShot(3000, [] { QCoreApplication::exit(99); });
  return QApplication::exec();
}

TEST(CloseBox, HidesTheWindowAndTheProgramRunsOn) {
  Rig rig;
  TForm_main form(rig.core, [] { return true; });
  ASSERT_TRUE(form.isVisible());
  CloseFromWindowSystem(form);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  EXPECT_TRUE(form.tray().present());
  EXPECT_TRUE(form.Timer_routine().isActive());
  EXPECT_FALSE(rig.Called(kStopRequest));
  EXPECT_FALSE(rig.Called("GuardRelease"));
}

TEST(CloseBox, WithoutATrayMinimizesSoTheWindowStaysReachable) {
  Rig rig;
  TForm_main form(rig.core, [] { return false; });
  CloseFromWindowSystem(form);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
  EXPECT_FALSE(rig.Called(kStopRequest));
}

struct ExitCase {
  const char* name;
  const char* action;  // object name of the menu entry
  bool window_hidden;  // the window was put away before the exit
  bool unloads;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class Exit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Exit, RunsTheShutdownInOrderAndEndsTheLoop) {
  const ExitCase& c = GetParam();
  Rig rig;
  TForm_main form(rig.core, [] { return true; });
  if (c.window_hidden) CloseFromWindowSystem(form);
  auto* action = form.findChild<QAction*>(QString::fromUtf8(c.action));
  ASSERT_NE(action, nullptr);
  const std::size_t before = rig.log.entries().size();

  EXPECT_EQ(RunUntilEnd([action] { action->trigger(); }), 0);

  std::vector<std::string> shutdown(rig.log.entries().begin() + static_cast<long>(before),
                                    rig.log.entries().end());
  std::vector<std::string> expected = {kStopRequest};
  if (c.unloads) {
    for (const char* step : {"OpenManager(0xF003F)", "OpenService(m2,quenlarbix,0xF01FF)",
                             "DeviceClose(d1)", "StopService(s2)", "DeleteService(s2)",
                             "CloseHandle(m2)", "CloseHandle(s2)"}) {
      expected.push_back(step);
    }
  }
  expected.push_back("GuardRelease");
  expected.push_back("GuardClose");
  EXPECT_EQ(shutdown, expected);
  EXPECT_EQ(form.UnloadOnExit, c.unloads ? 1 : 0);
  EXPECT_EQ(rig.services.IsRegistered("quenlarbix"), !c.unloads);
  EXPECT_FALSE(form.tray().present());
  EXPECT_FALSE(form.Timer_routine().isActive());
  EXPECT_FALSE(form.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Exit,
    ::testing::Values(ExitCase{"MainMenuExit", "Menu_Exit", false, false},
                      ExitCase{"TrayMenuExitWhileHidden", "PopMenu_Exit", true, false},
                      ExitCase{"Unload", "Menu_Unload", false, true},
                      ExitCase{"UnloadWhileHidden", "Menu_Unload", true, true}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST(Unload, RemovesTheServiceAlsoWhenTheStopRequestFailed) {
  Rig rig;
  TForm_main form(rig.core, [] { return true; });
  rig.device.FailControl(driver::DriverStop);
  form.Menu_UnloadClick();
  EXPECT_GT(rig.IndexOf("StopService("), rig.IndexOf(kStopRequest));
  EXPECT_FALSE(rig.services.IsRegistered("quenlarbix"));
}

TEST(SessionEnd, EachTerminationSignalRunsTheShutdown) {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    Rig rig;
    TForm_main form(rig.core, [] { return true; });
    shell::TerminationSignals watcher;
    QObject::connect(&watcher, &shell::TerminationSignals::Received, &form, &TForm_main::EndSession);

    EXPECT_EQ(RunUntilEnd([signal_number] { std::raise(signal_number); }), 0) << signal_number;
    EXPECT_TRUE(rig.Called(kStopRequest)) << signal_number;
    EXPECT_TRUE(rig.Called("GuardClose")) << signal_number;
    EXPECT_FALSE(rig.Called("StopService")) << "the service stays for the next start";
    EXPECT_FALSE(form.tray().present());
  }
}

TEST(SessionEnd, HandlersAreGivenBackAfterwards) {
  EnsureApplication();
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  {
    shell::TerminationSignals watcher;
  }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace tarnovelle::testing
