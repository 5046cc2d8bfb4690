/*
 * Carries a signal from its handler to the Qt event loop through a non-blocking pipe. OnSignal
 * writes the number as one byte; the notifier then wakes Drain, which emits Received once per
 * byte. The pipe is opened before the handlers go in and closed after the old ones are back.
 */
#include "shell/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <QSocketNotifier>

namespace tarnovelle::shell {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
int g_write_end = -1;
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void OnSignal(int signal_number) {
  // write may change errno under the code that the signal interrupted.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // A full pipe already holds a request to end; losing this one changes nothing.
  [[maybe_unused]] const ssize_t written = write(g_write_end, &byte, 1);
  errno = saved_errno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // -1 tells the destructor that no handler was installed and nothing needs undoing.
    pipe_[0] = pipe_[1] = -1;
    return;
  }
  g_write_end = pipe_[1];
  notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::Drain);

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &g_previous[i]);
}

TerminationSignals::~TerminationSignals() {
  if (pipe_[1] < 0) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_write_end = -1;
  delete notifier_;
  close(pipe_[0]);
  close(pipe_[1]);
}

void TerminationSignals::Drain() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t count = read(pipe_[0], bytes, sizeof bytes);
    // Once the pipe is empty, read returns -1 instead of blocking, which ends the loop.
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) emit Received(bytes[i]);
  }
}

}  // namespace tarnovelle::shell
