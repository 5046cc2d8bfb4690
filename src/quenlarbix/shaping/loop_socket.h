// A TCP socket on a worker's EventLoop. It keeps what the kernel last said of it: whether bytes may
// be waiting, whether it can take more, whether the peer has ended its side. A read starts only
// when there may be something to read, and otherwise waits for the edge that says so; a read that
// came back short leaves the socket known empty, unless the peer's end came with it, which a
// reader must still see.
//
// Each operation, one of a kind at a time, calls its handler once, never from inside the call that
// started it. Close and Cancel end the operations under way with operation_aborted.
#pragma once

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "quenlarbix/shaping/event_loop.h"

namespace quenlarbix::shaping {

class LoopSocket {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;
  using ErrorCode = boost::system::error_code;
  using IoHandler = std::function<void(const ErrorCode&, std::size_t)>;
  using WaitHandler = std::function<void(const ErrorCode&)>;

  explicit LoopSocket(EventLoop& loop) : loop_(&loop) {}
  // Takes a connected socket's descriptor, which it closes; `ec` says why it could not be used.
  LoopSocket(EventLoop& loop, int fd, ErrorCode& ec);
  ~LoopSocket() { Close(); }
  LoopSocket(LoopSocket&& other) noexcept;
  LoopSocket& operator=(LoopSocket&& other) noexcept;
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  EventLoop& loop() const { return *loop_; }
  bool is_open() const { return state_ != nullptr; }
  int native_handle() const;

  // A fresh socket for `protocol`, to set options on before Connect.
  void Open(const boost::asio::ip::tcp& protocol, ErrorCode& ec);
  // Connects (opening the socket first when it is not open).
  void Connect(const Endpoint& endpoint, WaitHandler handler);
  // Reads what is there, at most `size` bytes (more than 0); end of stream is asio's eof.
  void ReadSome(void* data, std::size_t size, IoHandler handler);
  // What the kernel takes at once, without waiting, of `buffers` in order; 0 also on an error,
  // which the next write meets.
  std::size_t SendNow(std::span<const boost::asio::const_buffer> buffers);
  // Writes all of `buffers`; the handler gets the bytes written.
  void WriteAll(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);
  // Until something can be read: bytes, the peer's end, or an error.
  void WaitReadable(WaitHandler handler);
  // True when a read would block now: no bytes, no end, no error (asked without taking any).
  bool NothingToRead();
  // Until the connection fails or is gone both ways (a reset, say).
  void WaitError(WaitHandler handler);

  void Cancel();
  void Close();
  void ShutdownSend();
  void SetNoDelay();
  Endpoint local_endpoint(ErrorCode& ec) const;
  Endpoint remote_endpoint(ErrorCode& ec) const;

 private:
  struct State;
  Endpoint EndpointOf(int (*name)(int, sockaddr*, socklen_t*), ErrorCode& ec) const;
  EventLoop* loop_;
  State* state_ = nullptr;  // owned; retired to the loop when closed
};

}  // namespace quenlarbix::shaping
