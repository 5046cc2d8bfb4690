// tarnovelle: builds the platform from the Linux stand-ins, makes the windows (the start-up runs
// inside the main window's creation) and runs the event loop.
#include <QApplication>
#include <QObject>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "dialogs/Unit_filetype.h"
#include "dialogs/Unit_options.h"
#include "dialogs/Unit_rules.h"
#include "dialogs/Unit_site.h"
#include "driver/controller_core.h"
#include "platform/linux/executable_path.h"
#include "platform/linux/install_paths.h"
#include "platform/linux/linux_exclusive_file.h"
#include "platform/linux/linux_instance_guard.h"
#include "platform/linux/runtime_paths.h"
#include "platform/linux/socket_device.h"
#include "platform/linux/systemd_service_manager.h"
#include "platform/linux/xdg_autorun_entry.h"
#include "shell/Unit_about.h"
#include "shell/Unit_main.h"
#include "shell/message_box.h"
#include "shell/program_font.h"
#include "shell/program_icon.h"
#include "shell/qt_translations.h"
#include "shell/qt_window_order.h"
#include "shell/termination_signals.h"

namespace {

constexpr int kNoDisplayExitCode = 2;
bool g_application_made = false;
QtMessageHandler g_qt_handler = nullptr;

void SayNoDisplay(const char* detail) {
  std::fprintf(stderr,
               "tarnovelle: no display to show the window on (%s).\n"
               "tarnovelle: start it in a desktop session, or use tarnovelle-ctl on a server.\n",
               detail);
}

// Qt ends the process with abort() when it cannot reach the display at all; the user should
// read why, and a script should see a plain failure, not a crash.
void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && !g_application_made) {
    const char* display = std::getenv("DISPLAY");
    const std::string detail = std::string("cannot connect to DISPLAY ") +
                               (display != nullptr ? display : "") + " or any other";
    SayNoDisplay(detail.c_str());
    std::_Exit(kNoDisplayExitCode);
  }
  if (g_qt_handler != nullptr) g_qt_handler(type, context, message);
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

int Run(int argc, char** argv) {
  using namespace tarnovelle;

  g_qt_handler = qInstallMessageHandler(OnQtMessage);
  QApplication app(argc, argv);
  g_application_made = true;
  QApplication::setApplicationName(QString::fromUtf8(shell::kApplicationTitle));
  // Windows hide into the tray and come back; only the program's own exit ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(shell::ProgramIcon());
  QApplication::setFont(shell::ProgramFont());
  shell::InstallQtTranslations();

  platform::LinuxInstanceGuard instance_guard(platform::UserRuntimeDirectory());
  // systemd's manager for root where systemd runs, the local one otherwise. The start-up takes a
  // registered service as it is, so an enabled unit that stopped is started when opened.
  const std::unique_ptr<platform::ServiceControl> services = platform::MakeServiceManager(
      platform::ServiceStateDirectory(), platform::ServiceRuntimeDirectory(),
      /*start_stopped_on_open=*/true);
  platform::SocketDevice device(platform::ServiceRuntimeDirectory());
  platform::LinuxExclusiveFileSystem files;
  platform::XdgAutorunEntry autorun(platform::DefaultAutostartDirectory());
  shell::QtWindowOrder window_order;
  const std::string exe_dir = platform::ExeDir();
  platform::Platform platform{instance_guard,
                              *services,
                              device,
                              files,
                              autorun,
                              window_order,
                              platform::ExecutablePath(),
                              exe_dir,
                              platform::SettingsDirectory(exe_dir)};
  driver::ControllerCore core(platform);

  // Made first, so the start-up is over (or has failed) before any other window exists. Nothing
  // shows by itself: the start-up or a tray command shows the main window.
  shell::TForm_main form_main(core);
  dialogs::TForm_rules form_rules;
  dialogs::TForm_site form_site;
  dialogs::TForm_filetype form_filetype;
  dialogs::TForm_options form_options;
  shell::TForm_about form_about;
  form_main.SetAboutWindow(&form_about);
  form_rules.SetEditors(&form_site, &form_filetype);
  form_main.SetRulesDialogOpener([&] { dialogs::RunRulesDialog(form_rules, form_main, core); });
  form_main.SetOptionsDialogOpener(
      [&] { dialogs::RunOptionsDialog(form_options, form_main, core); });

  // After a failed start nothing may run the shutdown; the loop ends at its first turn.
  std::unique_ptr<shell::TerminationSignals> session_end;
  if (!form_main.StartFailed()) {
    session_end = std::make_unique<shell::TerminationSignals>();
    QObject::connect(session_end.get(), &shell::TerminationSignals::Received, &form_main,
                     &shell::TForm_main::EndSession);
  }

  return QApplication::exec();
}

}  // namespace

// fontconfig and D-Bus keep what they allocate until the process ends; LeakSanitizer would take
// that for leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  // Answered before Qt is touched, so that it needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      std::printf("tarnovelle %s\n", TARNOVELLE_VERSION);
      return 0;
    }
  }
  if (!HasDisplay()) {
    SayNoDisplay("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return kNoDisplayExitCode;
  }
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarnovelle: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
