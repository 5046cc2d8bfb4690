// The main window: start-up and shutdown, the once-a-second traffic monitor, the two graphs, the
// menus and the tray icon. Each operation keeps its own name; the rules behind the monitor, the
// graphs and the tray live in plain objects (driver/monitor_rows.h, traffic_history.h,
// tray_rules.h).
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>

#include "driver/controller_core.h"
#include "driver/monitor_rows.h"
#include "shell/traffic_history.h"
#include "shell/tray_icon.h"
#include "shell/tray_rules.h"

class QLabel;
class QTimer;

namespace Ui {
class Form_main;
}

namespace tarnovelle::shell {

class GraphImage;
class TForm_about;

inline constexpr const char* kInstanceGuardName = "Tarnovelle_Mutex";
inline constexpr const char* kMessageAlreadyRunning = "Tarnovelle 已经运行！";
inline constexpr const char* kMessageLoadFailed = "加载驱动失败！";
inline constexpr const char* kMessageDriverFault = "驱动异常！可能需要重启系统";
inline constexpr const char* kMessageAutorunFailed = "无法写入自动运行项！";
inline constexpr const char* kMessageStarting = "启动中...";
// Exit status of a start that failed (the program shows why before it ends).
inline constexpr int kStartFailedExitCode = 1;

class TForm_main : public QMainWindow {
  Q_OBJECT

 public:
  // The start-up sequence runs here, inside the creation. When it fails, the failure has been
  // shown, nothing is on screen, and the event loop ends as soon as it starts.
  // tray_available tells whether a notification area is there to hold the icon; empty: ask the
  // desktop.
  explicit TForm_main(driver::ControllerCore& core, std::function<bool()> tray_available = {},
                      QWidget* parent = nullptr);
  ~TForm_main() override;

  // The windows that the menus open; until a dialog is wired its entry opens nothing.
  void SetAboutWindow(TForm_about* about) { about_ = about; }
  void SetRulesDialogOpener(std::function<void()> open) { open_rules_ = std::move(open); }
  void SetOptionsDialogOpener(std::function<void()> open) { open_options_ = std::move(open); }

  void FormCreate();
  void FormCloseQuery();
  void DoShutdown();
  void FormShow();

  void Timer_routineTimer();
  void RefillMonitorList();
  void UpdateGraphs();

  void AddTrayIcon();
  void RemoveTrayIcon();
  // A click on the tray icon.
  void TrayIconClick(TrayButton button);

  void Menu_RulesClick();
  void Menu_OptionsClick();
  void Menu_ExitClick();
  void Menu_UnloadClick();
  void Menu_TopicClick();
  void Menu_AboutClick();
  void PopMenu_showClick();
  void PopMenu_ExitClick();

  // The session ends (log-off, shutdown, a termination signal): the program closes as by "退出".
  void EndSession();

  bool StartFailed() const { return start_failed_; }
  std::uint8_t UnloadOnExit = 0;

  const TrafficHistory& history() const { return history_; }
  const driver::MonitorRows& monitor_rows() const { return monitor_; }
  TrayIcon& tray() { return *tray_; }
  QString StatusText() const;
  QTimer& Timer_routine() { return *timer_; }
  Ui::Form_main& ui() { return *ui_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void FailStart(const char* message);
  void BringToFront();
  bool TrayUsable() const;
  void DrawGraph(GraphImage& image, bool outgoing, const QColor& colour);

  driver::ControllerCore& core_;
  std::unique_ptr<Ui::Form_main> ui_;
  QTimer* timer_ = nullptr;
  QLabel* status_panel_ = nullptr;
  std::unique_ptr<TrayIcon> tray_;
  TForm_about* about_ = nullptr;
  std::function<void()> open_rules_;
  std::function<void()> open_options_;
  std::function<bool()> tray_available_;
  std::string exe_dir_;
  bool start_failed_ = false;
  TrafficHistory history_;
  driver::MonitorRows monitor_;
};

}  // namespace tarnovelle::shell
