// The program's icon in the notification area and its menu PopupMenu_tray ("显示(D)", a separator,
// "退出(&X)"). It reports clicks and opens the menu when told to; what a click means is the main
// window's business (tray_rules.h).
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QSystemTrayIcon>
#include <memory>

#include "shell/tray_rules.h"

class QAction;
class QMenu;

namespace tarnovelle::shell {

inline constexpr const char* TrayTipText = "Tarnovelle";

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  // The two menu entries come from the main window's definition.
  TrayIcon(QAction* show_action, QAction* exit_action, QObject* parent = nullptr);
  ~TrayIcon() override;

  void Add(const QIcon& icon, const QString& tip);
  void Remove();
  bool present() const { return icon_ != nullptr; }
  QSystemTrayIcon* icon() const { return icon_.get(); }

  QMenu& menu() { return *menu_; }
  void PopupMenu(const QPoint& global_position);

  static TrayButton ButtonOf(QSystemTrayIcon::ActivationReason reason);

 signals:
  void Clicked(tarnovelle::shell::TrayButton button);

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace tarnovelle::shell
