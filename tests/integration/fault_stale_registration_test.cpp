// A registration whose program has been removed since: the controller's start-up, through the
// real main window, the real service manager and the real device socket, gives
// "驱动异常！可能需要重启系统" and leaves the registration; `tarnovelle-ctl service remove`
// deletes it as an administrator would with the platform's own tool, and the next start
// registers the service anew and runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "driver/controller_core.h"
#include "fakes/fake_autorun_entry.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_instance_guard.h"
#include "fault_support.h"
#include "shell/Unit_main.h"
#include "shell_rig.h"

namespace tarnovelle::fault {
namespace {

// The controller in this process over the real service side, the rest faked.
struct Controller {
  explicit Controller(ServiceRig& rig)
      : platform{guard,        rig.services(),           rig.device(), files,    autorun,
                 window_order, rig.bin() + "tarnovelle", rig.bin(),    rig.bin()} {}
  fakes::CallLog log;
  fakes::FakeInstanceGuard guard{log};
  fakes::FakeFileSystem files;
  fakes::FakeAutorunEntry autorun{log};
  fakes::FakeWindowOrder window_order{log};
  platform::Platform platform;
  driver::ControllerCore core{platform};
};

TEST(FaultStaleRegistration, TheStartSaysTheDriverIsBrokenAndCtlRemovesTheRegistration) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ServiceRig rig;
  // Registered and run once from a directory that was deleted afterwards.
  const std::string old_dir = rig.dir() / "old/";
  std::filesystem::create_directory(old_dir);
  std::filesystem::copy_file(rig.bin() + driver::kServiceName, old_dir + driver::kServiceName);
  {
    driver::DriverChannel channel(rig.services(), rig.device());
    ASSERT_EQ(channel.LoadDriver(driver::kServiceName, old_dir), driver::kDone) << rig.Log();
    channel.CloseDevice();
    kill(rig.ServicePid(), SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !rig.services().IsRunning(driver::kServiceName); }));
  }
  std::filesystem::remove_all(old_dir);
  const std::string registration = rig.services().RegistrationPath(driver::kServiceName);

  {
    Controller controller(rig);
    testing::ModalAnswerer answerer;
    shell::TForm_main form(controller.core, [] { return true; });
    EXPECT_TRUE(form.StartFailed());
    EXPECT_EQ(answerer.texts(), QStringList{QString::fromUtf8("驱动异常！可能需要重启系统")});
    EXPECT_FALSE(form.isVisible());
  }
  EXPECT_TRUE(fakes::FileExists(registration)) << "a service that does not run cannot be removed";
  EXPECT_NE(rig.Log().find("cannot run " + old_dir + driver::kServiceName), std::string::npos)
      << rig.Log();

  const Exit removed = RunProgram(rig.Ctl({"service", "remove"}), rig.CtlEnvironment());
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fakes::FileExists(registration));

  Controller controller(rig);
  testing::ModalAnswerer answerer;
  shell::TForm_main form(controller.core, [] { return true; });
  EXPECT_FALSE(form.StartFailed());
  EXPECT_TRUE(answerer.texts().isEmpty()) << answerer.texts().join("; ").toStdString();
  EXPECT_TRUE(rig.services().IsRunning(driver::kServiceName));
  EXPECT_NE(ReadText(registration).find("program=" + rig.bin() + driver::kServiceName),
            std::string::npos);
  form.UnloadOnExit = 1;
  form.DoShutdown();
  EXPECT_FALSE(fakes::FileExists(registration));
}

}  // namespace
}  // namespace tarnovelle::fault
