#include "shell/tray_icon.h"

#include <QAction>
#include <QMenu>

namespace tarnovelle::shell {

TrayIcon::TrayIcon(QAction* show_action, QAction* exit_action, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("PopupMenu_tray"));
  menu_->addAction(show_action);
  menu_->addSeparator()->setObjectName(QStringLiteral("N1"));
  menu_->addAction(exit_action);
}

TrayIcon::~TrayIcon() = default;

TrayButton TrayIcon::ButtonOf(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    // Qt reports the second press of a double click only as the double click; each of its two
    // presses is a left click all the same, as the desktop's other tray icons take it.
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
      return TrayButton::kLeft;
    case QSystemTrayIcon::Context:
      return TrayButton::kRight;
    default:
      return TrayButton::kOther;
  }
}

void TrayIcon::Add(const QIcon& icon, const QString& tip) {
  if (icon_) return;
  icon_ = std::make_unique<QSystemTrayIcon>(icon);
  icon_->setToolTip(tip);
  // No context menu of Qt's own: a right click is decided by the rules, which may refuse the menu.
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { emit Clicked(ButtonOf(reason)); });
  icon_->show();
}

void TrayIcon::Remove() {
  if (!icon_) return;
  icon_->hide();
  icon_.reset();
}

void TrayIcon::PopupMenu(const QPoint& global_position) { menu_->popup(global_position); }

}  // namespace tarnovelle::shell
