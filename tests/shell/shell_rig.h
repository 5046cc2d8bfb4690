// A controller over fakes for the window tests: every platform service logs into one call log,
// so a test can check the order across them. The application object is made once per process.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/controller_core.h"
#include "fakes/call_log.h"
#include "fakes/fake_autorun_entry.h"
#include "fakes/fake_device.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_instance_guard.h"
#include "fakes/fake_service_control.h"
#include "settings/option_record.h"
#include "settings/rule_table.h"

namespace tarnovelle::testing {

// The QApplication of this test program, titled as the entry point titles it.
void EnsureApplication();

inline const std::string kExeDir = "/opt/tarnovelle/";
inline const std::string kOptionFile = kExeDir + "ShaperOption.dat";
inline const std::string kRuleFile = kExeDir + "ShaperRule.dat";

struct Rig {
  // The fake window order unless the test brings the real one.
  explicit Rig(platform::WindowOrder* order = nullptr)
      : platform{guard, services, device, files, autorun, order != nullptr ? *order : window_order,
                 kExeDir + "tarnovelle", kExeDir, kExeDir} {
    EnsureApplication();
  }

  fakes::CallLog log;
  fakes::FakeInstanceGuard guard{log};
  fakes::FakeServiceControl services{log};
  fakes::FakeDevice device{log};
  fakes::FakeFileSystem files;
  fakes::FakeAutorunEntry autorun{log};
  fakes::FakeWindowOrder window_order{log};
  platform::Platform platform;
  driver::ControllerCore core{platform};

  void PutOptions(std::uint8_t autorun_flag, std::uint8_t start_minimized, std::uint8_t on_top);
  void PutRules(const settings::RuleTable& table);
  // The statistics block that the next successful reads return.
  void SetStats(const driver::TrafficStats& stats);
  // Log entries that contain the text, in order.
  std::vector<std::string> Calls(const std::string& containing) const;
  bool Called(const std::string& containing) const { return !Calls(containing).empty(); }
  // Position of the first entry containing the text, or -1.
  int IndexOf(const std::string& containing) const;
};

// Answers every simple message box that opens while it lives with its one button, and keeps what
// each box showed.
class ModalAnswerer : public QObject {
 public:
  struct Box {
    QString caption;
    QString text;
    QStringList buttons;
    QMessageBox::Icon icon;
  };

  ModalAnswerer();
  const std::vector<Box>& boxes() const { return boxes_; }
  QStringList texts() const;

 private:
  void Poll();

  QTimer timer_;
  std::vector<Box> boxes_;
};

// Runs the event loop until the condition holds or the time is up; true when it held.
template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms = 3000);

// Records the addresses that the program asks the desktop to open.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  UrlRecorder();
  ~UrlRecorder() override;
  QStringList urls;

 public slots:
  void Open(const QUrl& url) { urls << url.toString(); }
};

// A rule table with count sites named "site0", "site1", ...
settings::RuleTable TableWithSites(std::size_t count);

}  // namespace tarnovelle::testing

#include <QCoreApplication>
#include <QElapsedTimer>

namespace tarnovelle::testing {

template <typename Condition>
bool WaitFor(Condition condition, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

}  // namespace tarnovelle::testing
