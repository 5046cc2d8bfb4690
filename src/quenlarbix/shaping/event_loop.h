// A worker's event loop: one epoll set, its timers and the work other threads hand it.
//
// The proxy's sockets are registered once, edge-triggered and with EPOLLRDHUP, and each remembers
// what the kernel last said of it (LoopSocket): a read is tried only while the socket may hold
// bytes, and a short read means it holds none until the next edge, unless the peer's end was
// announced with it. A general-purpose loop has to try a read to learn that nothing is there, or
// re-arm the descriptor for every wait; per proxied request that was two system calls of about
// six.
//
// Single-threaded: everything but Post and Stop runs on the loop's own thread. Handlers are never
// run from inside the call that starts an operation: what completes at once is deferred to the end
// of the current turn, as an asynchronous operation would be.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quenlarbix::shaping {

using LoopClock = std::chrono::steady_clock;

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs turns until Stop; what was posted before Stop still runs.
  void Run();
  // Runs turns for about `time`, or until Stop; for tests.
  void RunFor(std::chrono::milliseconds time);
  // From any thread.
  void Stop();
  // From any thread: runs `f` on the loop, in the order posted.
  void Post(std::function<void()> f);
  // Expires as the loop goes: a thread that may outlive it checks this before Post, on the thread
  // that destroys the loop.
  std::weak_ptr<void> alive() const { return alive_; }
  // On the loop: runs `f` at the end of this turn, before the loop waits again.
  void Defer(std::function<void()> f);

  // What a registered descriptor is told: the epoll events of an edge.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnEvents(std::uint32_t events) = 0;
  };
  // Registers `fd` for reading, writing and the peer's end, edge-triggered; false with errno.
  bool Watch(int fd, Watcher* watcher);
  // Before `fd` is closed: a close alone leaves it registered while a child process between fork
  // and exec still holds a copy, and its edges would reach a watcher that is gone.
  void Unwatch(int fd);
  // A watcher that is done with: freed at the end of the turn, since an edge for it may still be
  // among the events of this turn (it must ignore them by then).
  void Retire(std::unique_ptr<Watcher> watcher);
  // A handler that will not run: destroyed at the end of the turn, not inside the caller, whose
  // object it may be the last to hold.
  void Discard(std::function<void()> f);

 private:
  friend class LoopTimer;
  using Timers = std::multimap<LoopClock::time_point, class LoopTimer*>;

  void Turn(LoopClock::time_point wake_by);
  void RunDeferred();
  void TakePosted();
  void FireTimers();
  void Clean();

  std::shared_ptr<void> alive_ = std::make_shared<char>(0);
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::function<void()>> deferred_;
  std::vector<std::function<void()>> discarded_;
  std::vector<std::unique_ptr<Watcher>> retired_;
  Timers timers_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  bool wake_pending_ = false;  // under posted_mutex_
  std::vector<epoll_event> events_;
};

// A one-shot timer on a loop. Set replaces what was set before; neither a replaced nor a cancelled
// handler runs.
class LoopTimer {
 public:
  explicit LoopTimer(EventLoop& loop) : loop_(loop) {}
  ~LoopTimer() { Cancel(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Set(LoopClock::time_point at, std::function<void()> f);
  void SetAfter(LoopClock::duration after, std::function<void()> f) {
    Set(LoopClock::now() + after, std::move(f));
  }
  void Cancel();
  bool armed() const { return armed_; }

 private:
  friend class EventLoop;
  EventLoop& loop_;
  bool armed_ = false;
  EventLoop::Timers::iterator entry_;
  std::function<void()> handler_;
};

}  // namespace quenlarbix::shaping
