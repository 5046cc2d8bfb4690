#include "modal_answers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace tarnovelle::testing {

QApplication& TestApplication() {
  static int argc = 1;
  static char name[] = "Tarnovelle";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnovelle"));
    return created;
  }();
  return *app;
}

namespace {

std::vector<std::weak_ptr<ModalWatch>>& Watches() {
  static std::vector<std::weak_ptr<ModalWatch>> watches;
  return watches;
}

}  // namespace

void ModalWatch::Cancel() { cancelled_ = true; }

void CancelAllWatches() {
  for (const auto& weak : Watches()) {
    if (auto watch = weak.lock()) watch->Cancel();
  }
  Watches().clear();
}

std::shared_ptr<ModalWatch> WhenModalOpens(std::function<void(QWidget&)> answer, int timeout_ms) {
  auto watch = std::make_shared<ModalWatch>();
  Watches().push_back(watch);
  QPointer<QWidget> before = QApplication::activeModalWidget();
  auto* timer = new QTimer(&TestApplication());
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, timer, [=]() mutable {
    if (watch->cancelled_) {
      timer->deleteLater();
      timer->stop();
      return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal != before && modal->isVisible()) {
      timer->stop();
      timer->deleteLater();
      watch->fired_ = true;
      answer(*modal);
      return;
    }
    if (clock->elapsed() > timeout_ms) {
      timer->stop();
      timer->deleteLater();
      ADD_FAILURE() << "no modal window came up";
      if (modal != nullptr && modal != before) modal->close();
    }
  });
  timer->start(5);
  return watch;
}

std::shared_ptr<SeenBox> PressInNextBox(const QString& button) {
  auto seen = std::make_shared<SeenBox>();
  // The record lives while the watch waits, whether or not the test keeps it.
  seen->watch = WhenModalOpens([seen = seen.get(), keep = seen, button](QWidget& window) {
    auto* box = qobject_cast<QMessageBox*>(&window);
    if (box == nullptr) {
      ADD_FAILURE() << "expected a message box, got " << window.metaObject()->className();
      window.close();
      return;
    }
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    QAbstractButton* press = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      seen->buttons << b->text();
      if (b->text() == button) press = b;
    }
    if (press == nullptr) {
      ADD_FAILURE() << "no button " << button.toStdString();
      box->close();
      return;
    }
    press->click();
  });
  return seen;
}

std::shared_ptr<ModalWatch> ExpectNoModal() {
  return WhenModalOpens(
      [](QWidget& window) {
        ADD_FAILURE() << "a modal window opened: " << window.windowTitle().toStdString();
        window.close();
      },
      1 << 30);
}

}  // namespace tarnovelle::testing
