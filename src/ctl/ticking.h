// The one-second rhythm of `run` and `stats --watch`, and the signals that end or refresh it.
#pragma once

#include <csignal>
#include <functional>

#include "ctl/ctl.h"
#include "ctl/session.h"

namespace tarnovelle::ctl {

// SIGINT and SIGTERM ask to stop, SIGHUP to reload. While it lives the three signals are blocked
// except inside its wait, so a signal that comes while a tick is at work is seen at the next
// wait instead of being lost or cutting a request short. SIGPIPE is ignored: a reader that goes
// away shows as a failed write, and the loop ends through its shutdown.
class SignalWaiter : public Waiter {
 public:
  SignalWaiter();
  ~SignalWaiter() override;
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  Wake WaitUntil(std::chrono::steady_clock::time_point deadline) override;

 private:
  sigset_t previous_mask_;
  struct sigaction previous_actions_[3];
  struct sigaction previous_pipe_action_;
};

// Runs `tick` once; with `repeat`, then once every env.tick until asked to stop (a reload
// request counts as a tick) or until standard output fails. Returns kExitOk.
int WatchLoop(Session& session, bool repeat, const std::function<void()>& tick);

}  // namespace tarnovelle::ctl
