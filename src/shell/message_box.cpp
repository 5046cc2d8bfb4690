#include "shell/message_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QWidget>

namespace tarnovelle::shell {

void ShowSimpleMessage(QWidget* parent, const QString& text) {
  // A box that belongs to a window nobody can see would be placed and stacked against it; such a
  // box stands on its own instead (the start-up shows its messages before any window is up).
  QWidget* owner = parent != nullptr && parent->isVisible() ? parent : nullptr;
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                  QMessageBox::NoButton, owner);
  box.setObjectName(QStringLiteral("MessageBox_simple"));
  box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace tarnovelle::shell
