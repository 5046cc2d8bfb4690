/*
 * Runs one thread's work in turns: wait on epoll, hand events to their watchers, then run deferred
 * work, then expired timers, then free what was retired or discarded. Other threads reach it
 * through a mutex-guarded queue and an eventfd that ends the wait. Handlers and watchers are moved
 * into holding lists instead of being destroyed where they are dropped, so a callback can give up
 * its own owner and still return into live memory.
 */
#include "quenlarbix/shaping/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace quenlarbix::shaping {

namespace {

constexpr std::size_t kEventsPerTurn = 256;

// What has to go before the loop can wait: run until nothing is left, as each may add more.
template <class Vector, class F>
void Drain(Vector& vector, F&& each) {
  while (!vector.empty()) {
    Vector taken;  // gone before the next look, which sees what its destructors added
    // Items added while these run land in the emptied vector, so the iteration below is never
    // invalidated; they form the next round.
    taken.swap(vector);
    for (auto& item : taken) each(item);
  }
}

// epoll_pwait2 (Linux 5.11) waits to the nanosecond, which the limiter's 10 ms beat wants;
// epoll_wait's milliseconds, rounded up, where it is missing.
int WaitForEvents(int epoll_fd, epoll_event* events, int most, const timespec* timeout) {
  // Shared by the loops of the process: after one ENOSYS they go straight to epoll_wait. Relaxed
  // order is enough, since the flag guards no other data.
  static std::atomic<bool> fine_wait{true};
  if (fine_wait.load(std::memory_order_relaxed)) {
    const int n = epoll_pwait2(epoll_fd, events, most, timeout, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    fine_wait.store(false, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout != nullptr) {
    // Rounding up keeps the wait from ending before the timer is due: 10.2 ms becomes 11, not 10.
    // The cap keeps the value within an int.
    ms = static_cast<int>(std::min<long long>(
        timeout->tv_sec * 1000LL + (timeout->tv_nsec + 999'999) / 1'000'000, 1 << 30));
  }
  return epoll_wait(epoll_fd, events, most, ms);
}

}  // namespace

EventLoop::EventLoop() : events_(kEventsPerTurn) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  // Level-triggered, unlike the sockets: it stays ready until TakePosted reads the counter.
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor; every other one has its watcher here
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    const std::string why = std::strerror(errno);
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand.
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::runtime_error("cannot set up an event loop: " + why);
  }
}

EventLoop::~EventLoop() {
  // Whatever the handlers still hold (connections, their sockets and timers) goes now, while the
  // loop they would retire themselves into is whole.
  alive_.reset();
  for (;;) {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(posted_mutex_);
      posted.swap(posted_);
    }
    if (posted.empty() && deferred_.empty() && discarded_.empty() && retired_.empty() &&
        timers_.empty()) {
      break;
    }
    // Destroyed unrun and outside the lock, because a closure's destructor may call Post, which
    // takes the same mutex.
    posted.clear();
    Drain(deferred_, [](auto&) {});
    while (!timers_.empty()) timers_.begin()->second->Cancel();
    Clean();
  }
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void EventLoop::Run() {
  while (!stop_.load(std::memory_order_acquire)) Turn(LoopClock::time_point::max());
  TakePosted();
  RunDeferred();
  Clean();
}

void EventLoop::RunFor(std::chrono::milliseconds time) {
  const auto until = LoopClock::now() + time;
  while (!stop_.load(std::memory_order_acquire) && LoopClock::now() < until) Turn(until);
  RunDeferred();
  Clean();
}

void EventLoop::Stop() {
  stop_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void EventLoop::Post(std::function<void()> f) {
  bool wake = false;
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(f));
    // Only the first Post since the last take writes: three in a row cost one wake-up.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void EventLoop::Defer(std::function<void()> f) { deferred_.push_back(std::move(f)); }

void EventLoop::Discard(std::function<void()> f) {
  if (f) discarded_.push_back(std::move(f));
}

bool EventLoop::Watch(int fd, Watcher* watcher) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = watcher;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Retire(std::unique_ptr<Watcher> watcher) { retired_.push_back(std::move(watcher)); }

void EventLoop::Turn(LoopClock::time_point wake_by) {
  RunDeferred();
  Clean();
  // Read after the deferred work, which may have set an earlier timer.
  LoopClock::time_point at = wake_by;
  if (!timers_.empty() && timers_.begin()->first < at) at = timers_.begin()->first;
  timespec timeout{};
  timespec* wait = nullptr;
  if (stop_.load(std::memory_order_acquire)) {
    wait = &timeout;
  } else if (at != LoopClock::time_point::max()) {
    // An overdue timer leaves the timeout at zero, so the call polls without blocking; 1.5 s left
    // gives 1 s and 500'000'000 ns.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - LoopClock::now());
    if (left.count() > 0) {
      timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    wait = &timeout;
  }
  const int n = WaitForEvents(epoll_fd_, events_.data(), static_cast<int>(events_.size()), wait);
  // A wait cut short by a signal returns -1: no events are handled, but timers and cleanup still
  // get their turn.
  for (int i = 0; i < n; ++i) {
    void* const data = events_[static_cast<std::size_t>(i)].data.ptr;
    if (data == nullptr) {
      TakePosted();
    } else {
      static_cast<Watcher*>(data)->OnEvents(events_[static_cast<std::size_t>(i)].events);
    }
  }
  // Before the timers, so a completion can cancel its own timeout even when that is already due.
  RunDeferred();
  FireTimers();
  RunDeferred();
  Clean();
}

void EventLoop::TakePosted() {
  // The counter is reset before the queue is taken. The other way round, this read could swallow
  // the wake-up of a Post made in between, and its closure would sit unnoticed.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard lock(posted_mutex_);
    posted.swap(posted_);
    wake_pending_ = false;
  }
  for (auto& f : posted) {
    f();
    RunDeferred();
  }
}

void EventLoop::RunDeferred() {
  Drain(deferred_, [](std::function<void()>& f) { f(); });
}

void EventLoop::FireTimers() {
  const auto now = LoopClock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    LoopTimer* const timer = timers_.begin()->second;
    // The entry goes and the timer is disarmed before the handler runs, so a Set or Cancel inside
    // it does not erase a dead iterator. The timer is not touched after the call, which may have
    // destroyed it.
    timers_.erase(timers_.begin());
    timer->armed_ = false;
    // The handler may set its timer again, or end the timer's owner: it runs from here.
    std::function<void()> f = std::move(timer->handler_);
    timer->handler_ = nullptr;
    f();
    RunDeferred();
  }
}

void EventLoop::Clean() {
  // Freeing a watcher may discard handlers and the reverse, so both lists must be empty together.
  while (!retired_.empty() || !discarded_.empty()) {
    Drain(discarded_, [](auto&) {});
    Drain(retired_, [](auto&) {});
  }
}

void LoopTimer::Set(LoopClock::time_point at, std::function<void()> f) {
  // Without this, the old entry would stay in the map with nothing left to find it by.
  Cancel();
  entry_ = loop_.timers_.emplace(at, this);
  handler_ = std::move(f);
  armed_ = true;
}

void LoopTimer::Cancel() {
  if (!armed_) return;
  armed_ = false;
  loop_.timers_.erase(entry_);
  // Handed over, not destroyed here: the handler may hold the last reference to this timer's
  // owner, and the next statement still writes to the timer.
  loop_.Discard(std::move(handler_));
  handler_ = nullptr;
}

}  // namespace quenlarbix::shaping
