/*
 * Runs TCP sockets without blocking, on the edges an EventLoop reports. An operation first tries
 * its system call if the remembered flags say it may succeed, and hands the result to the loop's
 * Defer; otherwise its handler is parked in a State. OnEvents later turns the event bits into
 * those flags, and Perform resumes what is parked. The State lives on the heap apart from the
 * LoopSocket, so the address given to the loop holds when the socket object moves, and Close
 * retires it rather than deleting it.
 */
#include "quenlarbix/shaping/loop_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <memory>
#include <utility>

namespace quenlarbix::shaping {

namespace asio = boost::asio;
using ErrorCode = LoopSocket::ErrorCode;

namespace {

// Bounds the iovec array on the stack; a longer list goes out over several calls.
constexpr std::size_t kMostPieces = 64;

// Call it before anything else that may set errno, close included.
ErrorCode LastError() { return ErrorCode(errno, boost::system::system_category()); }

// POSIX allows the two codes to differ, so both are tested.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One sendmsg of `pieces` from `offset` into the first, at most kMostPieces of them; `offered`
// is what it was given.
ssize_t SendPieces(int fd, std::span<const asio::const_buffer> pieces, std::size_t offset,
                   std::size_t& offered) {
  std::array<iovec, kMostPieces> iov{};
  std::size_t count = 0;
  offered = 0;
  for (; count < pieces.size() && count < kMostPieces; ++count) {
    // The offset belongs to the first piece only: pieces of 100 and 50 bytes with offset 20 are
    // offered as 80 and 50, so `offered` is 130.
    const std::size_t skip = count == 0 ? offset : 0;
    iov[count] = iovec{const_cast<char*>(static_cast<const char*>(pieces[count].data())) + skip,
                       pieces[count].size() - skip};
    offered += pieces[count].size() - skip;
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE could end the
  // process.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// Holds no pointer back to its LoopSocket. A handler that is set means that operation is pending;
// the flags outlive single operations and say whether the next one is worth a system call.
struct LoopSocket::State final : EventLoop::Watcher {
  State(EventLoop& l, int f) : loop(l), fd(f) {}

  void OnEvents(std::uint32_t events) override {
    if (closed) return;
    // A hang-up or an error counts as readable, and below as writable, so that a parked read or
    // write makes its call and meets the end or the error itself.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) peer_ended = true;
    // The peer ending only its sending side (EPOLLRDHUP alone) is not broken: it may still be
    // receiving a response.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) broken = true;
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) writable = true;
    Perform(events);
  }

  // Each pending operation the socket's state now lets go on; the handlers run from here, and any
  // of them may end the socket.
  void Perform(std::uint32_t events) {
    if (connect && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR gives the outcome of a connect that went on in the background. Zero without
      // EPOLLOUT is no outcome yet, so the handler stays parked.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error != 0 || (events & EPOLLOUT) != 0) {
        Take(connect)(ErrorCode(error, boost::system::system_category()));
        // The handler may have closed the socket, after which fd is -1 and nothing more may be
        // tried. The same test follows the other handlers.
        if (closed) return;
      }
    }
    if (wait_error && broken) {
      Take(wait_error)(ErrorCode());
      if (closed) return;
    }
    ErrorCode ec;
    std::size_t n = 0;
    if (read && readable && TryRead(ec, n)) {
      Take(read)(ec, n);
      if (closed) return;
    }
    // Comes after the read on purpose: a read that came back short has cleared `readable`, and
    // this wait then goes on until the next edge.
    if (wait_read && readable) {
      Take(wait_read)(ErrorCode());
      if (closed) return;
    }
    ec = ErrorCode();
    // `written` is passed by value, so the handler can start another write, which resets the
    // field.
    if (write && writable && TryWrite(ec)) Take(write)(ec, written);
  }

  // The handler of a pending operation, which is then no longer pending.
  template <class Handler>
  static Handler Take(Handler& pending) {
    // Emptied before the handler is called, so that the handler can start the next operation of
    // the same kind. A moved-from std::function has no specified content, hence the explicit null.
    Handler handler = std::move(pending);
    pending = nullptr;
    return handler;
  }

  // False while the read must wait.
  bool TryRead(ErrorCode& ec, std::size_t& n) {
    for (;;) {
      const ssize_t got = ::recv(fd, read_data, read_size, 0);
      if (got > 0) {
        n = static_cast<std::size_t>(got);
        // Short: the kernel had no more. More comes with an edge, unless the peer's end was
        // already announced, which a read after these bytes has to meet.
        if (n < read_size && !peer_ended) readable = false;
        return true;
      }
      // `readable` stays set at the end of the stream, so a later read meets the end again instead
      // of waiting for an edge that will not come.
      if (got == 0) {
        ec = asio::error::eof;
        return true;
      }
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        readable = false;
        return false;
      }
      ec = LastError();
      return true;
    }
  }

  // False while the write must wait for room.
  bool TryWrite(ErrorCode& ec) {
    // Goes on until all is sent or the kernel refuses more; with edges, stopping earlier while
    // `writable` is set could leave the write parked with no event due.
    while (next < pieces.size()) {
      std::size_t offered = 0;
      const ssize_t sent = SendPieces(fd, std::span(pieces).subspan(next), offset, offered);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) {
          writable = false;
          return false;
        }
        ec = LastError();
        return true;
      }
      written += static_cast<std::size_t>(sent);
      // Moves past what was sent. With pieces of 100 and 50 bytes and 120 sent, the first is used
      // up and 20 remain, so `next` becomes 1 and `offset` 20. Empty pieces are passed over too,
      // as their rest is 0.
      for (std::size_t left = static_cast<std::size_t>(sent); next < pieces.size();) {
        const std::size_t rest = pieces[next].size() - offset;
        if (left < rest) {
          offset += left;
          break;
        }
        left -= rest;
        offset = 0;
        ++next;
      }
      if (static_cast<std::size_t>(sent) < offered) {
        // Taken in part: the buffer is full, and room comes with an edge.
        writable = false;
        return next == pieces.size();
      }
    }
    return true;
  }

  // Ends what is under way: the handlers run at the end of the turn, told so.
  void Abort() {
    // The flags are left alone, because after Cancel the socket can still be used. An aborted
    // write reports the bytes that had already gone out.
    const ErrorCode aborted = asio::error::operation_aborted;
    if (connect) loop.Defer([h = std::move(connect), aborted] { h(aborted); });
    if (wait_error) loop.Defer([h = std::move(wait_error), aborted] { h(aborted); });
    if (read) loop.Defer([h = std::move(read), aborted] { h(aborted, 0); });
    if (wait_read) loop.Defer([h = std::move(wait_read), aborted] { h(aborted); });
    if (write) loop.Defer([h = std::move(write), aborted, n = written] { h(aborted, n); });
    // Clears the moved-from handlers, so that Perform finds nothing pending.
    connect = wait_error = wait_read = nullptr;
    read = write = nullptr;
    pieces.clear();
  }

  EventLoop& loop;
  int fd;
  // False between Open and Connect; Close unwatches only what was watched.
  bool watched = false;
  bool closed = false;
  bool readable = false;  // the registration's first edge says whether bytes wait already
  // A fresh connection has room to send; Connect clears this while the connection is being made.
  bool writable = true;
  bool peer_ended = false;
  bool broken = false;
  WaitHandler connect;
  WaitHandler wait_error;
  WaitHandler wait_read;
  IoHandler read;
  // The caller's memory, which must stay valid until the read's handler has been called.
  void* read_data = nullptr;
  std::size_t read_size = 0;
  IoHandler write;
  // These only refer to the caller's bytes, which must stay in place until the write ends.
  std::vector<asio::const_buffer> pieces;
  // The first piece not wholly sent, and below it how much of that piece is gone.
  std::size_t next = 0;
  std::size_t offset = 0;
  std::size_t written = 0;
};

LoopSocket::LoopSocket(EventLoop& loop, int fd, ErrorCode& ec) : loop_(&loop) {
  // Non-blocking, and close-on-exec: a visitor's socket must not pass to a program the service
  // runs (nft in the transparent mode).
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    // Read before close, which may change errno. On failure the descriptor is closed and the
    // object stays not open.
    ec = LastError();
    ::close(fd);
    return;
  }
  auto state = std::make_unique<State>(loop, fd);
  if (!loop.Watch(fd, state.get())) {
    ec = LastError();
    ::close(fd);
    return;
  }
  state->watched = true;
  state_ = state.release();
  ec = ErrorCode();
}

LoopSocket::LoopSocket(LoopSocket&& other) noexcept : loop_(other.loop_), state_(other.state_) {
  other.state_ = nullptr;
}

// Closes its own socket first, while loop_ still names the loop that socket is watched on.
LoopSocket& LoopSocket::operator=(LoopSocket&& other) noexcept {
  if (this != &other) {
    Close();
    loop_ = other.loop_;
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

int LoopSocket::native_handle() const { return state_ != nullptr ? state_->fd : -1; }

// Any earlier socket is closed first, its operations aborted. The new one is not yet watched,
// which Connect sees to.
void LoopSocket::Open(const asio::ip::tcp& protocol, ErrorCode& ec) {
  Close();
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = LastError();
    return;
  }
  state_ = new State(*loop_, fd);
  ec = ErrorCode();
}

void LoopSocket::Connect(const Endpoint& endpoint, WaitHandler handler) {
  if (state_ == nullptr) {
    ErrorCode ec;
    Open(endpoint.protocol(), ec);
    if (ec) {
      loop_->Defer([h = std::move(handler), ec] { h(ec); });
      return;
    }
  }
  State& s = *state_;
  int error = 0;
  if (::connect(s.fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    error = errno;
  }
  // Watched only now: an unconnected socket would report itself hung up.
  if (!s.watched) {
    if (!loop_->Watch(s.fd, &s)) {
      const ErrorCode ec = LastError();
      loop_->Defer([h = std::move(handler), ec] { h(ec); });
      return;
    }
    s.watched = true;
  }
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // the event. With `writable` cleared, a write started meanwhile waits as well.
  if (error == EINPROGRESS || error == EINTR) {
    s.writable = false;
    s.connect = std::move(handler);
    return;
  }
  // Settled at once: an error of 0 makes this a success, anything else the failure.
  const ErrorCode ec(error, boost::system::system_category());
  loop_->Defer([h = std::move(handler), ec] { h(ec); });
}

void LoopSocket::ReadSome(void* data, std::size_t size, IoHandler handler) {
  if (state_ == nullptr) {
    loop_->Defer([h = std::move(handler)] { h(asio::error::bad_descriptor, 0); });
    return;
  }
  State& s = *state_;
  s.read_data = data;
  s.read_size = size;
  // If the flag was out of date, TryRead finds nothing, clears it and the handler is parked. The
  // socket is then known to be drained, so new bytes raise a new edge.
  if (s.readable) {
    ErrorCode ec;
    std::size_t n = 0;
    if (s.TryRead(ec, n)) {
      loop_->Defer([h = std::move(handler), ec, n] { h(ec, n); });
      return;
    }
  }
  s.read = std::move(handler);
}

std::size_t LoopSocket::SendNow(std::span<const asio::const_buffer> buffers) {
  if (state_ == nullptr || !state_->writable) return 0;
  std::size_t total = 0;
  const ssize_t n = SendPieces(state_->fd, buffers, 0, total);
  if (n < 0) {
    if (WouldBlock(errno)) state_->writable = false;
    return 0;
  }
  // Compared with what was offered, not with all of `buffers`: of 100 pieces only 64 are offered,
  // and if those all go the socket still counts as writable.
  if (static_cast<std::size_t>(n) < total) state_->writable = false;
  return static_cast<std::size_t>(n);
}

void LoopSocket::WriteAll(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  if (state_ == nullptr) {
    loop_->Defer([h = std::move(handler)] { h(asio::error::bad_descriptor, 0); });
    return;
  }
  State& s = *state_;
  s.pieces = std::move(buffers);
  s.next = 0;
  s.offset = 0;
  s.written = 0;
  while (s.next < s.pieces.size() && s.pieces[s.next].size() == 0) ++s.next;
  // With nothing but empty pieces there is nothing to wait for: TryWrite makes no call and the
  // handler gets 0 bytes, even on a full socket.
  if (s.writable || s.next == s.pieces.size()) {
    ErrorCode ec;
    if (s.TryWrite(ec)) {
      loop_->Defer([h = std::move(handler), ec, n = s.written] { h(ec, n); });
      return;
    }
  }
  s.write = std::move(handler);
}

void LoopSocket::WaitReadable(WaitHandler handler) {
  if (state_ == nullptr) {
    loop_->Defer([h = std::move(handler)] { h(asio::error::bad_descriptor); });
    return;
  }
  // Said readable once, perhaps read since: the kernel tells without taking anything.
  if (state_->readable && !NothingToRead()) {
    loop_->Defer([h = std::move(handler)] { h(ErrorCode()); });
    return;
  }
  state_->wait_read = std::move(handler);
}

bool LoopSocket::NothingToRead() {
  if (state_ == nullptr) return false;
  char byte;
  const ssize_t n = ::recv(state_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes, the end of the stream and errors all mean that a read would return at once. Only a
  // would-block answer clears `readable`, which lets WaitReadable park its handler for the next
  // edge.
  if (n >= 0 || !WouldBlock(errno)) return false;
  state_->readable = false;
  return true;
}

void LoopSocket::WaitError(WaitHandler handler) {
  if (state_ == nullptr) {
    loop_->Defer([h = std::move(handler)] { h(asio::error::bad_descriptor); });
    return;
  }
  // `broken` is never reset, so a failure seen before this call is still reported.
  if (state_->broken) {
    loop_->Defer([h = std::move(handler)] { h(ErrorCode()); });
    return;
  }
  state_->wait_error = std::move(handler);
}

void LoopSocket::Cancel() {
  if (state_ != nullptr) state_->Abort();
}

void LoopSocket::Close() {
  if (state_ == nullptr) return;
  State* const s = state_;
  // Cleared first, so the socket already counts as closed during the steps below.
  state_ = nullptr;
  s->Abort();
  s->closed = true;
  // Unwatched before the close, since the kernel may give the number to a new socket straight
  // away.
  if (s->watched) loop_->Unwatch(s->fd);
  ::close(s->fd);
  s->fd = -1;
  // Not deleted here: Close may be called from a handler that Perform is running, and Perform
  // reads `closed` when that handler returns.
  loop_->Retire(std::unique_ptr<EventLoop::Watcher>(s));
}

void LoopSocket::ShutdownSend() {
  // Ends only the sending side, so the peer's remaining bytes can still be read. It does not wait
  // for a parked write.
  if (state_ != nullptr) ::shutdown(state_->fd, SHUT_WR);
}

void LoopSocket::SetNoDelay() {
  if (state_ == nullptr) return;
  const int on = 1;
  setsockopt(state_->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// getsockname or getpeername, into an endpoint.
LoopSocket::Endpoint LoopSocket::EndpointOf(int (*name)(int, sockaddr*, socklen_t*),
                                            ErrorCode& ec) const {
  Endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (state_ == nullptr) {
    ec = asio::error::bad_descriptor;
  } else if (name(state_->fd, endpoint.data(), &length) != 0) {
    ec = LastError();
  } else {
    // The length the kernel filled in tells an IPv4 address from an IPv6 one. On failure the
    // endpoint returned is a default one.
    endpoint.resize(length);
    ec = ErrorCode();
  }
  return endpoint;
}

LoopSocket::Endpoint LoopSocket::local_endpoint(ErrorCode& ec) const {
  return EndpointOf(::getsockname, ec);
}

LoopSocket::Endpoint LoopSocket::remote_endpoint(ErrorCode& ec) const {
  return EndpointOf(::getpeername, ec);
}

}  // namespace quenlarbix::shaping
