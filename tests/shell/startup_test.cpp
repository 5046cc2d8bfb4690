// The start-up sequence inside the main window's creation: its order of calls on the normal
// path, and what each failure shows and leaves behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <functional>

#include "shell/Unit_main.h"
#include "shell_rig.h"
#include "ui_Form_main.h"

namespace tarnovelle::testing {
namespace {

using shell::TForm_main;
constexpr bool kTrayPresent = true;

// Gives the form a fixed answer to whether a tray exists, so the result does not depend on the
// display the tests run on. The flag is captured by value and stays valid after this function has
// returned.
std::function<bool()> Tray(bool present) {
  return [present] { return present; };
}

// The entries, in this order, somewhere in the log; the first one missing is reported.
void ExpectInOrder(const Rig& rig, const std::vector<std::string>& wanted) {
  // Index of the next text still to be found. Each log entry advances it by at most one step and
  // other entries are passed over, so wanted {A, B} against a log of A, x, B ends at 2, while B, A
  // ends at 1 and reports B.
  std::size_t next = 0;
  for (const std::string& entry : rig.log.entries()) {
    if (next < wanted.size() && entry.find(wanted[next]) != std::string::npos) ++next;
  }
  EXPECT_EQ(next, wanted.size()) << "missing or out of order: " << wanted[std::min(next, wanted.size() - 1)];
}

// The rig starts without an option or rule file, so this also covers the defaults that a first
// start writes. The whole sequence runs inside the form's constructor; no tick has to come before
// the checks below.
TEST(StartUp, NormalPathCallsEachPartInOrderAndEndsRunning) {
  Rig rig;
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));

  ExpectInOrder(rig, {"GuardCreate(Tarnovelle_Mutex)",
                      "OpenManager(", "CreateService(m1,quenlarbix,quenlarbix", "StartService(",
                      "DeviceOpen(", "DeviceControl(d1,0x432220C0,in=0,out=0)",
                      "AutorunDelete(Tarnovelle)", "AlwaysOnTop(0)",
                      "DeviceControl(d1,0x4322A0C8,in=6312,out=0)",
                      "DeviceControl(d1,0x432220D0,in=4,out=0)"});
  EXPECT_FALSE(rig.Called("GuardRelease"));
  EXPECT_FALSE(rig.Called("0x432220C4")) << "no stop request while starting";
  // The service's program and both settings files are found in the executable's directory.
  EXPECT_TRUE(rig.Called("CreateService(m1,quenlarbix,quenlarbix,0xF01FF,1,1,0," + kExeDir + "quenlarbix)"));
  ASSERT_NE(rig.files.Find(kOptionFile), nullptr);
  EXPECT_EQ(rig.files.Find(kOptionFile)->bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0x50}));
  ASSERT_NE(rig.files.Find(kRuleFile), nullptr);
  EXPECT_EQ(rig.files.Find(kRuleFile)->bytes.size(), sizeof(settings::RuleTable));

  EXPECT_TRUE(answerer.boxes().empty());
  EXPECT_FALSE(form.StartFailed());
  EXPECT_EQ(form.UnloadOnExit, 0);
  EXPECT_TRUE(form.Timer_routine().isActive());
  EXPECT_EQ(form.Timer_routine().interval(), 1000);
  EXPECT_TRUE(form.tray().present());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("启动中..."));
  EXPECT_EQ(rig.core.trigger.tick_counter, 0u);
  // The default rules' one site, as the refill leaves it.
  ASSERT_EQ(form.ui().ListView_mon->topLevelItemCount(), 1);
  EXPECT_EQ(form.ui().ListView_mon->topLevelItem(0)->text(1), QStringLiteral("0.0"));
  // Showing the window recorded one zero sample before any tick.
  EXPECT_EQ(form.history().RingIndex, 1);
  EXPECT_FALSE(rig.Called("0x432220CC")) << "no statistics read before the first tick";
}

TEST(StartUp, ReusesARegisteredServiceWithoutCreatingIt) {
  Rig rig;
  rig.services.Register("quenlarbix", /*running=*/true);
  TForm_main form(rig.core, Tray(kTrayPresent));
  EXPECT_FALSE(form.StartFailed());
  EXPECT_FALSE(rig.Called("CreateService"));
  EXPECT_TRUE(rig.Called("DeviceControl(d1,0x432220C0"));
}

// Failing to create the guard differs from finding it held: kFailed lets the start go on without a
// message, while kAlreadyExisted ends it, as the AlreadyRunning case below shows.
TEST(StartUp, GuardThatCannotBeCreatedDoesNotStopTheStart) {
  Rig rig;
  rig.guard.set_result(platform::InstanceGuard::CreateResult::kFailed);
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));
  EXPECT_FALSE(form.StartFailed());
  EXPECT_TRUE(answerer.boxes().empty());
  EXPECT_TRUE(form.tray().present());
}

// One way for the start to fail. arrange prepares the fakes before the form exists, since the
// constructor runs the start-up and would not see a later change.
struct FailureCase {
  const char* name;
  std::function<void(Rig&)> arrange;
  const char* message;
  bool unloads;  // the service is stopped and deleted before the exit
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, ShowsItsMessageAndLeavesNothingRunning) {
  const FailureCase& c = GetParam();
  Rig rig;
  c.arrange(rig);
  // Has to live before the form is made: the message box opens inside the constructor, which goes
  // on once the box has been answered.
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));

  ASSERT_EQ(answerer.boxes().size(), 1u);
  const ModalAnswerer::Box& box = answerer.boxes()[0];
  EXPECT_EQ(box.text, QString::fromUtf8(c.message));
  EXPECT_EQ(box.caption, QStringLiteral("Tarnovelle"));
  EXPECT_EQ(box.buttons, QStringList{QString::fromUtf8("确定")});
  EXPECT_EQ(box.icon, QMessageBox::NoIcon);

  EXPECT_TRUE(form.StartFailed());
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.tray().present());
  EXPECT_FALSE(form.Timer_routine().isActive());
  // The shutdown did not run: no stop request, the guard neither released nor closed.
  EXPECT_FALSE(rig.Called("0x432220C4"));
  EXPECT_FALSE(rig.Called("GuardRelease"));
  EXPECT_FALSE(rig.Called("GuardClose"));
  // Options and rules come after every check that can fail.
  EXPECT_EQ(rig.files.open_calls + rig.files.create_calls, 0);
  EXPECT_FALSE(rig.Called("Autorun"));
  EXPECT_FALSE(rig.Called("AlwaysOnTop"));
  EXPECT_FALSE(rig.Called("0x4322A0C8"));

  // IndexOf gives -1 for a text that never came, and max takes the later of the two positions.
  // Without a device there is no probe request: DeviceOpen at 4 and -1 give 4, so StopService has
  // to stand at 5 or later. A StopService that never came is -1 and fails the comparison.
  if (c.unloads) {
    // After the probe (which an unopened device answers without a request).
    EXPECT_GT(rig.IndexOf("StopService("), std::max(rig.IndexOf("DeviceOpen("), rig.IndexOf("0x432220C0")));
  } else {
    EXPECT_FALSE(rig.Called("StopService"));
    EXPECT_FALSE(rig.Called("DeleteService"));
  }

  // Takes effect when the event loop starts: the loop ends at its first turn.
  QTimer::singleShot(3000, [] { QCoreApplication::exit(99); });
  // The exit code tells the two endings apart: the form's own code for a failed start, or 99 when
  // the timer had to end the loop.
  EXPECT_EQ(QApplication::exec(), shell::kStartFailedExitCode);
  EXPECT_FALSE(rig.Called("0x432220CC")) << "no tick ran";
}

// The first three cases stop before a working service is there, so nothing is unloaded. In the
// last two the service is in place but its device does not answer, and the service is taken down
// again. Each name becomes part of a test name, so it has to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Paths, StartFailure,
    ::testing::Values(
        FailureCase{"AlreadyRunning",
                    [](Rig& rig) {
                      rig.guard.set_result(platform::InstanceGuard::CreateResult::kAlreadyExisted);
                    },
                    "Tarnovelle 已经运行！", false},
        FailureCase{"NoServiceManager",
                    [](Rig& rig) { rig.services.Fail(fakes::FakeServiceControl::Op::kOpenManager); },
                    "加载驱动失败！", false},
        FailureCase{"ServiceDoesNotStart",
                    [](Rig& rig) { rig.services.Fail(fakes::FakeServiceControl::Op::kStartService); },
                    "加载驱动失败！", false},
        FailureCase{"ProbeFails",
                    [](Rig& rig) { rig.device.FailControl(driver::DriverProbe); },
                    "驱动异常！可能需要重启系统", true},
        FailureCase{"RegisteredServiceWithoutDevice",
                    [](Rig& rig) {
                      rig.services.Register("quenlarbix", /*running=*/false);
                      rig.device.set_present(false);
                    },
                    "驱动异常！可能需要重启系统", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Compares the whole log, so one extra call to a logging fake fails the test. The fake file system
// does not write to that log, which is why the files are checked on their own.
TEST(StartUp, SecondInstanceTouchesOnlyTheGuard) {
  Rig rig;
  rig.guard.set_result(platform::InstanceGuard::CreateResult::kAlreadyExisted);
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));
  EXPECT_EQ(rig.log.entries(), std::vector<std::string>{"GuardCreate(Tarnovelle_Mutex)"});
  EXPECT_FALSE(rig.files.Exists(kOptionFile));
  EXPECT_FALSE(rig.files.Exists(kRuleFile));
}

TEST(StartUp, FailedAutorunWriteIsReportedAndTheStartGoesOn) {
  Rig rig;
  // Options have to be stored before the form is made, because the constructor reads them.
  rig.PutOptions(/*autorun=*/1, 0, 0);
  rig.autorun.set_result(platform::AutorunEntry::Result::kWriteFailed);
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));

  EXPECT_EQ(answerer.texts(), QStringList{QString::fromUtf8(shell::kMessageAutorunFailed)});
  EXPECT_EQ(answerer.boxes()[0].buttons, QStringList{QString::fromUtf8("确定")});
  EXPECT_FALSE(form.StartFailed());
  EXPECT_TRUE(form.tray().present());
  EXPECT_TRUE(rig.Called("0x4322A0C8"));
  EXPECT_TRUE(form.Timer_routine().isActive());
}

TEST(StartUp, AutorunOnWritesTheEntryWithoutAMessage) {
  Rig rig;
  rig.PutOptions(/*autorun=*/1, 0, 0);
  // Unlike kWriteFailed, this result stays silent; the write is still attempted, with the full
  // path of the program.
  rig.autorun.set_result(platform::AutorunEntry::Result::kNoList);
  ModalAnswerer answerer;
  TForm_main form(rig.core, Tray(kTrayPresent));
  EXPECT_TRUE(rig.Called("AutorunWrite(Tarnovelle," + kExeDir + "tarnovelle)"));
  EXPECT_TRUE(answerer.boxes().empty()) << "a missing autostart list is not reported";
}

TEST(StartUp, StartMinimizedLeavesOnlyTheTrayIcon) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core, Tray(kTrayPresent));
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(form.tray().present());
  EXPECT_TRUE(form.Timer_routine().isActive());
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("启动中..."));
  // Nothing drawn and nothing recorded while hidden.
  EXPECT_EQ(form.history().RingIndex, 0);

  // Called directly, so no 1000 ms have to pass. The tick sets the rates as status text and
  // records a sample even though the window is still hidden.
  form.Timer_routineTimer();
  EXPECT_EQ(form.StatusText(), QString::fromUtf8("出/进 (KB/s):  0.0 | 0.0"));
  EXPECT_EQ(form.history().RingIndex, 1);
}

TEST(StartUp, StartMinimizedWithoutATrayMinimizesInstead) {
  Rig rig;
  rig.PutOptions(0, /*start_minimized=*/1, 0);
  TForm_main form(rig.core, Tray(false));
  // Qt counts a minimized window as visible, so both checks are needed to tell it from a hidden or
  // an open one.
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
}

}  // namespace
}  // namespace tarnovelle::testing
