#include "dialogs/number_key_filter.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QObject>

namespace tarnovelle::dialogs {
namespace {

class NumberKeyFilter : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      return !EditNumberKeyPress(static_cast<const QKeyEvent&>(*event));
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

bool EditNumberKeyPress(const QKeyEvent& event) {
  const bool control = event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  switch (event.key()) {
    case Qt::Key_Backspace:
      // Ctrl+Backspace types a DEL character, which is no digit.
      return !control;
    case Qt::Key_Delete:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Insert:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
      return true;
    default:
      break;
  }
  const QString text = event.text();
  if (text.isEmpty()) {
    // Some platforms deliver Ctrl+V and its kind without their control character.
    return !(control && event.key() >= Qt::Key_Space && event.key() <= Qt::Key_AsciiTilde);
  }
  return text.size() == 1 && text[0] >= u'0' && text[0] <= u'9' && !control;
}

void InstallEditNumberKeyPress(QLineEdit& edit) {
  // A Chinese input method would commit its characters without a key press.
  edit.setAttribute(Qt::WA_InputMethodEnabled, false);
  edit.installEventFilter(new NumberKeyFilter(&edit));
}

}  // namespace tarnovelle::dialogs
