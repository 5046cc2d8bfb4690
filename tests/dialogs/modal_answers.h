// Modal windows answered from the event loop, as a user would answer them, for tests that drive
// the real dialogs. Every watch gives up after a few seconds, closes what it waited for and fails
// the test, so a dialog that does not open (or opens one box too many) cannot hang the run.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QTimer;
class QWidget;

namespace tarnovelle::testing {

// The one application object, made on first use.
QApplication& TestApplication();

class ModalWatch {
 public:
  bool fired() const { return fired_; }
  // Stops waiting; a window that has not opened yet will not be answered.
  void Cancel();

 private:
  friend std::shared_ptr<ModalWatch> WhenModalOpens(std::function<void(QWidget&)>, int);
  bool fired_ = false;
  bool cancelled_ = false;
};

// Once a modal window other than the one that is active now comes up, calls `answer` with it.
std::shared_ptr<ModalWatch> WhenModalOpens(std::function<void(QWidget&)> answer,
                                           int timeout_ms = 5000);

// What a message box showed.
struct SeenBox {
  bool seen = false;
  QString title;
  QString text;
  QStringList buttons;
  std::shared_ptr<ModalWatch> watch;
  // For a box that is not to come after all.
  void Cancel() { watch->Cancel(); }
};

// Presses the button labelled `button` in the next message box.
std::shared_ptr<SeenBox> PressInNextBox(const QString& button);

// Stops every watch still waiting, so that none outlives its test.
void CancelAllWatches();

// Closes a modal window that nothing answers for a long time and fails the test, so that a
// box nobody expected ends the test instead of hanging it. One per test.
class ModalWatchdog {
 public:
  ModalWatchdog();
  ~ModalWatchdog();
  ModalWatchdog(const ModalWatchdog&) = delete;
  ModalWatchdog& operator=(const ModalWatchdog&) = delete;

 private:
  QTimer* timer_;
};

// Fails the test when a modal window opens before the watch is cancelled (and closes it).
std::shared_ptr<ModalWatch> ExpectNoModal();

}  // namespace tarnovelle::testing
