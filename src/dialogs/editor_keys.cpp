/*
 * Decides which keys a dialog keeps from QDialog, whose own handling would close it on Esc.
 */
#include "dialogs/editor_keys.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>

namespace tarnovelle::dialogs {

bool HandleEditorDialogKey(QDialog& dialog, QKeyEvent& event) {
  switch (event.key()) {
    case Qt::Key_Escape:
      event.accept();
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Without a focused button the cast gives null and Enter does nothing.
      if (auto* button = qobject_cast<QPushButton*>(dialog.focusWidget())) button->click();
      event.accept();
      return true;
    default:
      return false;
  }
}

}  // namespace tarnovelle::dialogs
