// SIGTERM, SIGHUP and SIGINT are how the end of a session (log-off, shutdown, a closed terminal)
// reaches a program on Linux. They are turned into a Qt signal on the GUI thread: the handler only
// writes the signal's number into a pipe, whose reading end a socket notifier watches.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tarnovelle::shell {

class TerminationSignals : public QObject {
  Q_OBJECT

 public:
  // One instance per process at a time; it puts the previous handlers back when destroyed.
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;

  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 signals:
  void Received(int signal_number);

 private:
  void Drain();

  int pipe_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tarnovelle::shell
