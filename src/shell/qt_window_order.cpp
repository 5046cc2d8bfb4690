#include "shell/qt_window_order.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace tarnovelle::shell {

QtWindowOrder::QtWindowOrder() { qApp->installEventFilter(this); }

QtWindowOrder::~QtWindowOrder() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool QtWindowOrder::Eligible(const QWidget* widget) {
  if (widget == nullptr || !widget->isWindow()) return false;
  const Qt::WindowType type = widget->windowType();
  if (type != Qt::Window && type != Qt::Dialog) return false;
  return !widget->windowFlags().testFlag(Qt::BypassWindowManagerHint);
}

void QtWindowOrder::Apply(QWidget* window, bool on_top) {
  const Qt::WindowFlags flags = window->windowFlags();
  if (flags.testFlag(Qt::WindowStaysOnTopHint) == on_top) return;
  const Qt::WindowFlags wanted = flags ^ Qt::WindowStaysOnTopHint;
  if (QWindow* handle = window->windowHandle()) {
    // QWidget::setWindowFlags would re-create the native window, which hides it and lets the
    // window manager place it anew. The native window changes its stacking band in place.
    window->overrideWindowFlags(wanted);
    handle->setFlags(wanted);
  } else {
    // Not on screen yet: the flags are all there is to change.
    window->setWindowFlags(wanted);
  }
}

void QtWindowOrder::SetAlwaysOnTop(bool on_top) {
  on_top_ = on_top;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (Eligible(widget)) Apply(widget, on_top);
  }
}

bool QtWindowOrder::eventFilter(QObject* watched, QEvent* event) {
  // The show event comes before the native window is mapped, so the window appears in its band.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (Eligible(widget)) Apply(widget, on_top_);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tarnovelle::shell
