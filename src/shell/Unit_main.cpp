#include "shell/Unit_main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "driver/driver_contract.h"
#include "shell/Unit_about.h"
#include "shell/graph_image.h"
#include "shell/message_box.h"
#include "shell/program_font.h"
#include "shell/program_icon.h"
#include "shell/web_addresses.h"
#include "ui_Form_main.h"

namespace tarnovelle::shell {

namespace {

constexpr QPoint kDefinedPosition(467, 301);
constexpr int kClientWidth = 244;
constexpr int kClientHeight = 201;
constexpr int kStatusBarHeight = 20;
constexpr int kTimerInterval = 1000;
const QColor kClGreen(0x00, 0x80, 0x00);
const QColor kClOlive(0x80, 0x80, 0x00);
const QColor kGraphLabelColour(0x50, 0x5A, 0x50);

}  // namespace

TForm_main::TForm_main(driver::ControllerCore& core, std::function<bool()> tray_available,
                       QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint),
      core_(core),
      ui_(std::make_unique<Ui::Form_main>()),
      tray_available_(tray_available ? std::move(tray_available)
                                     : std::function<bool()>(&QSystemTrayIcon::isSystemTrayAvailable)) {
  setFont(ProgramFont());
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());

  // uic keeps only the size of a top-level window; its place on the screen is set here. The menu
  // bar lies inside a Qt window, so it adds to the client area of the definition.
  move(kDefinedPosition);
  setFixedSize(kClientWidth, ui_->MainMenu_main->sizeHint().height() + kClientHeight);
  ui_->StatusBar_main->setFixedHeight(kStatusBarHeight);
  status_panel_ = new QLabel(ui_->StatusBar_main);
  status_panel_->setObjectName(QStringLiteral("StatusBar_main_panel0"));
  ui_->StatusBar_main->addWidget(status_panel_, 1);

  // The labels size themselves to their text, whichever of the fallback fonts draws it.
  ui_->Label_tag_tx->adjustSize();
  ui_->Label_tag_rx->adjustSize();

  // Taking the focus at start would mark the first row as if the user had picked it.
  ui_->ListView_mon->setFocusPolicy(Qt::ClickFocus);
  QHeaderView* header = ui_->ListView_mon->header();
  header->setSectionsMovable(false);
  header->resizeSection(0, 120);
  header->resizeSection(1, 115);

  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("Timer_routine"));
  timer_->setInterval(kTimerInterval);
  connect(timer_, &QTimer::timeout, this, &TForm_main::Timer_routineTimer);

  tray_ = std::make_unique<TrayIcon>(ui_->PopMenu_show, ui_->PopMenu_Exit);
  connect(tray_.get(), &TrayIcon::Clicked, this, &TForm_main::TrayIconClick);

  connect(ui_->Menu_Rules, &QAction::triggered, this, &TForm_main::Menu_RulesClick);
  connect(ui_->Menu_Options, &QAction::triggered, this, &TForm_main::Menu_OptionsClick);
  connect(ui_->Menu_Exit, &QAction::triggered, this, &TForm_main::Menu_ExitClick);
  connect(ui_->Menu_Unload, &QAction::triggered, this, &TForm_main::Menu_UnloadClick);
  connect(ui_->Menu_Topic, &QAction::triggered, this, &TForm_main::Menu_TopicClick);
  connect(ui_->Menu_About, &QAction::triggered, this, &TForm_main::Menu_AboutClick);
  connect(ui_->PopMenu_show, &QAction::triggered, this, &TForm_main::PopMenu_showClick);
  connect(ui_->PopMenu_Exit, &QAction::triggered, this, &TForm_main::PopMenu_ExitClick);

  core_.compiler.SetMonitorRefill([this] { RefillMonitorList(); });

  FormCreate();
}

TForm_main::~TForm_main() { core_.compiler.SetMonitorRefill(nullptr); }

void TForm_main::FormCreate() {
  timer_->stop();

  // Qt paints every widget through a back buffer, so the graphs never flicker; only the labels'
  // colour needs setting.
  for (QLabel* label : {ui_->Label_tag_tx, ui_->Label_tag_rx}) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, kGraphLabelColour);
    label->setPalette(palette);
  }

  UnloadOnExit = 0;
  exe_dir_ = core_.platform.exe_dir;

  if (core_.platform.instance_guard.Create(kInstanceGuardName) ==
      platform::InstanceGuard::CreateResult::kAlreadyExisted) {
    FailStart(kMessageAlreadyRunning);
    return;
  }

  if (core_.channel.LoadDriver(driver::kServiceName, exe_dir_) != 0) {
    FailStart(kMessageLoadFailed);
    return;
  }

  if (core_.channel.SendControl(driver::DriverProbe, nullptr, 0) == driver::kControlFailed) {
    ShowSimpleMessage(this, QString::fromUtf8(kMessageDriverFault));
    core_.channel.UnloadDriver(driver::kServiceName);
    FailStart(nullptr);
    return;
  }

  core_.options.SetOptionFileDirectory(core_.platform.settings_dir);
  core_.options.LoadOptions();
  if (core_.options.ApplyOptions() == platform::AutorunEntry::Result::kWriteFailed) {
    // The option stays chosen; the user learns that the desktop will not start the program.
    ShowSimpleMessage(this, QString::fromUtf8(kMessageAutorunFailed));
  }

  core_.rules.SetRuleFileDirectory(core_.platform.settings_dir);
  core_.rules.LoadRules();

  core_.compiler.ApplyRules();
  core_.trigger.tick_counter = 0;

  timer_->start();

  AddTrayIcon();

  if (core_.options.GetOptionRecord().start_minimized == 0) {
    show();
    BringToFront();
  } else if (!TrayUsable()) {
    // Without a notification area a hidden window could never be reached again.
    showMinimized();
  }

  status_panel_->setText(QString::fromUtf8(kMessageStarting));
}

void TForm_main::FailStart(const char* message) {
  if (message != nullptr) ShowSimpleMessage(this, QString::fromUtf8(message));
  start_failed_ = true;
  // Takes effect when the event loop starts, after the entry point has made the other windows.
  QTimer::singleShot(0, this, [] { QCoreApplication::exit(kStartFailedExitCode); });
}

void TForm_main::FormCloseQuery() { DoShutdown(); }

void TForm_main::DoShutdown() {
  timer_->stop();
  core_.channel.SendControl(driver::DriverStop, nullptr, 0);
  if (UnloadOnExit == 1) core_.channel.UnloadDriver(driver::kServiceName);
  core_.platform.instance_guard.Release();
  core_.platform.instance_guard.Close();
  RemoveTrayIcon();
}

void TForm_main::closeEvent(QCloseEvent* event) {
  if (start_failed_) {
    event->accept();
    return;
  }
  // The window system's close (the close box, Alt+F4, the window menu) only puts the window
  // away; the program's own close (the menus, the end of the session) ends it.
  if (event->spontaneous()) {
    event->ignore();
    if (TrayUsable()) {
      hide();
    } else {
      showMinimized();
    }
    return;
  }
  FormCloseQuery();
  event->accept();
  QCoreApplication::exit(0);
}

void TForm_main::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous show events come with a restore from the taskbar; the window was visible all along.
  if (!event->spontaneous()) FormShow();
}

void TForm_main::FormShow() {
  UpdateGraphs();
  if (core_.options.GetOptionRecord().always_on_top == 1) {
    core_.platform.window_order.SetAlwaysOnTop(true);
  }
}

void TForm_main::Timer_routineTimer() {
  core_.channel.ReadControl(driver::DriverReadStats, &core_.stats, sizeof core_.stats);

  const settings::RuleTable& rules = core_.rules.GetRuleTable();
  monitor_.Tick(rules, core_.stats);
  const auto& rows = monitor_.rows();
  const int count = std::min(static_cast<int>(rows.size()), ui_->ListView_mon->topLevelItemCount());
  for (int i = 0; i < count; ++i) {
    ui_->ListView_mon->topLevelItem(i)->setText(1, QString::fromStdString(rows[i].rate_text));
  }

  status_panel_->setText(QString::fromStdString(driver::MonitorRows::StatusLine(core_.stats)));

  UpdateGraphs();
  core_.trigger.StepTrigger();
}

void TForm_main::RefillMonitorList() {
  monitor_.Refill(core_.rules.GetRuleTable());
  QTreeWidget* list = ui_->ListView_mon;
  list->setUpdatesEnabled(false);
  list->clear();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(monitor_.rows().size()));
  for (const driver::MonitorRow& row : monitor_.rows()) {
    items.append(new QTreeWidgetItem(
        {QString::fromStdString(row.caption), QString::fromStdString(row.rate_text)}));
  }
  list->addTopLevelItems(items);
  list->setUpdatesEnabled(true);
}

void TForm_main::UpdateGraphs() {
  history_.Record(core_.stats.total_out_rate, core_.stats.total_in_rate);
  if (isVisible()) {
    DrawGraph(*ui_->Image_dl, true, kClGreen);
    DrawGraph(*ui_->Image_ul, false, kClOlive);
  }
  history_.Advance();
}

void TForm_main::DrawGraph(GraphImage& image, bool outgoing, const QColor& colour) {
  QPixmap& canvas = image.Canvas();
  const int width = canvas.width();
  const int height = canvas.height();
  QPainter painter(&canvas);
  painter.fillRect(0, 0, width, height, palette().color(QPalette::Button));
  for (int x = 0; x < kHistorySize; ++x) {
    const int bar = outgoing ? history_.OutBarHeight(x, height) : history_.InBarHeight(x, height);
    if (bar > 0) painter.fillRect(x, height - bar, 1, bar, colour);
  }
  painter.end();
  image.update();
}

void TForm_main::AddTrayIcon() { tray_->Add(ProgramIcon(), QString::fromUtf8(TrayTipText)); }

void TForm_main::RemoveTrayIcon() { tray_->Remove(); }

bool TForm_main::TrayUsable() const { return tray_->present() && tray_available_ && tray_available_(); }

void TForm_main::TrayIconClick(TrayButton button) {
  // Clicking the panel may take the focus from every window of the program; the main window is
  // still the one in front unless a dialog of the program is.
  const QWidget* active = QApplication::activeWindow();
  const bool dialog_in_front =
      QApplication::activeModalWidget() != nullptr || (active != nullptr && active != this);
  const TrayAction action = DecideTrayClick(button, {isVisible(), !dialog_in_front});
  if (action.show_main) show();
  if (action.bring_to_front) BringToFront();
  if (action.popup_menu) {
    if (isVisible()) activateWindow();
    tray_->PopupMenu(QCursor::pos());
  }
}

void TForm_main::BringToFront() {
  if (isMinimized()) showNormal();
  // A modal dialog of the program stays in front of the main window.
  QWidget* front = QApplication::activeModalWidget();
  if (front == nullptr) front = this;
  if (!front->isVisible()) return;
  front->raise();
  front->activateWindow();
}

QString TForm_main::StatusText() const { return status_panel_->text(); }

void TForm_main::Menu_RulesClick() {
  if (open_rules_) open_rules_();
}

void TForm_main::Menu_OptionsClick() {
  if (open_options_) open_options_();
}

void TForm_main::Menu_ExitClick() { close(); }

void TForm_main::PopMenu_ExitClick() { close(); }

void TForm_main::Menu_UnloadClick() {
  UnloadOnExit = 1;
  close();
}

void TForm_main::EndSession() { close(); }

void TForm_main::Menu_TopicClick() { QDesktopServices::openUrl(QUrl(QString::fromUtf8(kHelpAddress))); }

void TForm_main::Menu_AboutClick() {
  if (about_ != nullptr) about_->ShowModal();
}

void TForm_main::PopMenu_showClick() {
  show();
  BringToFront();
}

}  // namespace tarnovelle::shell
