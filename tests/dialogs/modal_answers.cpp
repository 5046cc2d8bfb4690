/*
 * Answers modal dialogs by polling. A dialog's exec() blocks the test but keeps the event loop
 * running, so a timer on the application object can find the active modal window and run the
 * test's answer inside that loop. ShowCounter numbers the showings so that a watch can tell a new
 * window from one that was already up, and Watches() lets a fixture cancel what is left over.
 * ModalWatchdog runs beside them on its own timer for windows that nobody answers.
 */
#include "modal_answers.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "shell/qt_translations.h"

namespace tarnovelle::testing {

QApplication& TestApplication() {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so both have to
  // be static.
  static int argc = 1;
  static char name[] = "Tarnovelle";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnovelle"));
    shell::InstallQtTranslations();
    return created;
  }();
  return *app;
}

namespace {

// Counts the showings of top-level windows. A watch answers only a window shown after it began:
// a dialog that was just hidden may still be reported as the active modal window for a moment,
// and the same dialog object comes up again at its next use.
class ShowCounter : public QObject {
 public:
  // Windows shown before the first call are not numbered and read as 0, which counts as older than
  // any watch.
  static ShowCounter& Get() {
    static ShowCounter* counter = [] {
      auto* created = new ShowCounter;
      TestApplication().installEventFilter(created);
      return created;
    }();
    return *counter;
  }
  std::uint64_t now() const { return count_; }
  std::uint64_t ShownAt(QWidget* window) const { return window->property(kKey).toULongLong(); }

  // Numbers start at 1. If a watch begins at count 3, the window that carries 3 is ignored, and
  // the same window shown again gets 4 and is answered. Returning false lets the event go on to
  // its window.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      watched->setProperty(kKey, QVariant::fromValue<qulonglong>(++count_));
    }
    return false;
  }

 private:
  static constexpr const char* kKey = "testShownAt";
  std::uint64_t count_ = 0;
};

// Holds weak pointers, so a finished watch can go; its dead entry stays until CancelAllWatches
// clears the list.
std::vector<std::weak_ptr<ModalWatch>>& Watches() {
  static std::vector<std::weak_ptr<ModalWatch>> watches;
  return watches;
}

}  // namespace

// Only sets a flag. The timer sees it at its next tick and removes itself without calling the
// answer.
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
  const std::uint64_t started = ShowCounter::Get().now();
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
    if (modal != nullptr && modal->isVisible() && ShowCounter::Get().ShownAt(modal) > started) {
      // Stopped before the answer runs, because an answer may open another dialog whose event loop
      // would let this timer tick again. It is deleted later since this code runs inside the
      // timer's own signal.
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
    // Goes on after a match so that every label is recorded for the test to compare.
    for (QAbstractButton* b : box->buttons()) {
      seen->buttons << b->text();
      if (b->text() == button) press = b;
    }
    if (press == nullptr) {
      ADD_FAILURE() << "no button " << button.toStdString();
      box->close();
      return;
    }
    // The box closes from this click, so the record is complete by the time the call that opened
    // it returns to the test.
    press->click();
  });
  return seen;
}

ModalWatchdog::ModalWatchdog() : timer_(new QTimer(&TestApplication())) {
  auto since = std::make_shared<QElapsedTimer>();
  auto last = std::make_shared<QPointer<QWidget>>();
  QObject::connect(timer_, &QTimer::timeout, timer_, [since, last] {
    QWidget* modal = QApplication::activeModalWidget();
    // Each change of the active window restarts the clock, so the ten seconds count for one window
    // and not for the whole test. The QPointer turns null if the window is destroyed meanwhile.
    if (modal != *last) {
      *last = modal;
      since->start();
      return;
    }
    if (modal != nullptr && since->elapsed() > 10000) {
      ADD_FAILURE() << "nothing answered " << modal->metaObject()->className() << " \""
                    << modal->windowTitle().toStdString() << "\"";
      modal->close();
    }
  });
  timer_->start(200);
}

ModalWatchdog::~ModalWatchdog() { delete timer_; }

std::shared_ptr<ModalWatch> ExpectNoModal() {
  // 1 << 30 milliseconds is about twelve days, so this watch never fails for waiting in vain.
  return WhenModalOpens(
      [](QWidget& window) {
        ADD_FAILURE() << "a modal window opened: " << window.windowTitle().toStdString();
        window.close();
      },
      1 << 30);
}

}  // namespace tarnovelle::testing

// fontconfig keeps what it allocates until the process ends; LeakSanitizer would take that for
// leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its plain C name and takes one pattern from each line.
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
