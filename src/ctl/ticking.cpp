/*
 * Turns process signals into wake-ups of a periodic loop. The handler merely sets a flag;
 * SignalWaiter keeps the signals blocked except inside ppoll and reports a stop, a reload or a
 * passed deadline, and WatchLoop runs its tick on the last two. The flags are shared by the whole
 * process, so constructing a second SignalWaiter would clear the requests of the first.
 */
#include "ctl/ticking.h"

#include <poll.h>

#include <ctime>
#include <memory>

namespace tarnovelle::ctl {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reload_requested = 0;

extern "C" void NoteSignal(int signal_number) {
  if (signal_number == SIGHUP) {
    reload_requested = 1;
  } else {
    stop_requested = 1;
  }
}

}  // namespace

SignalWaiter::SignalWaiter() {
  stop_requested = 0;
  reload_requested = 0;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal_number : kSignals) sigaddset(&blocked, signal_number);
  // Blocked before the handlers go in, so that a signal arriving halfway stays pending until the
  // first wait.
  sigprocmask(SIG_BLOCK, &blocked, &previous_mask_);
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &previous_actions_[i]);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_pipe_action_);
}

SignalWaiter::~SignalWaiter() {
  sigaction(SIGPIPE, &previous_pipe_action_, nullptr);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &previous_actions_[i], nullptr);
  }
  // The mask comes back last: a signal still pending then meets the restored action, not
  // NoteSignal.
  sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
}

Waiter::Wake SignalWaiter::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  // The mask of the wait lets the three signals in, and only there.
  sigset_t open = previous_mask_;
  for (int signal_number : kSignals) sigdelset(&open, signal_number);
  for (;;) {
    if (stop_requested) return Wake::kStop;
    if (reload_requested) {
      reload_requested = 0;
      return Wake::kReload;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return Wake::kTick;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1,500,000,000 ns left gives 1 s and 500,000,000 ns, since tv_nsec must stay below one
    // second.
    const timespec timeout{static_cast<std::time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(nullptr, 0, &timeout, &open);
  }
}

int WatchLoop(Session& session, bool repeat, const std::function<void()>& tick) {
  tick();
  if (!repeat) return 0;
  std::unique_ptr<SignalWaiter> own;
  Waiter* waiter = session.env().waiter;
  if (waiter == nullptr) {
    own = std::make_unique<SignalWaiter>();
    waiter = own.get();
  }
  auto next = std::chrono::steady_clock::now() + session.env().tick;
  while (session.out() && waiter->WaitUntil(next) != Waiter::Wake::kStop) {
    tick();
    next += session.env().tick;
    const auto now = std::chrono::steady_clock::now();
    // After a tick that overran, the missed ones are dropped: with a 1 s step, next at 3 s and the
    // clock at 5.5 s, the next tick is due at 6.5 s.
    if (next < now) next = now + session.env().tick;
  }
  return 0;
}

}  // namespace tarnovelle::ctl
