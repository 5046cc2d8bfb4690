// Always on top for Qt: every top-level window of the program gets or loses
// Qt::WindowStaysOnTopHint, and a window that appears later (a dialog, a message box) gets the
// current setting as it is shown.
#pragma once

#include <QObject>

#include "platform/window_order.h"

class QWidget;

namespace tarnovelle::shell {

class QtWindowOrder : public QObject, public platform::WindowOrder {
  Q_OBJECT

 public:
  // Watches the whole application; make it after the application object.
  QtWindowOrder();
  ~QtWindowOrder() override;

  void SetAlwaysOnTop(bool on_top) override;
  bool on_top() const { return on_top_; }

  // Windows of the window manager's care only: no pop-up menu, tool tip or tray embedding.
  static bool Eligible(const QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void Apply(QWidget* window, bool on_top);

  bool on_top_ = false;
};

}  // namespace tarnovelle::shell
