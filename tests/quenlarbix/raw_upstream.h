// A Web server that records the bytes it receives, connection by connection, and answers each
// complete request with one fixed response, or misbehaves: never answers, closes at once, or
// stops in the middle of its response.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_web_server.h"

namespace quenlarbix::shaping::testing {

class RawUpstream {
 public:
  enum class Mode {
    kAnswer,          // `response` to each complete request
    kSilent,          // reads everything, never answers
    kClose,           // closes as soon as a request's first bytes came
    kStall,           // sends the first half of `response` once a request is complete, then nothing
    kAnswerAndClose,  // sends `response` once a request is complete, then closes
  };

  explicit RawUpstream(Mode mode, std::string response =
                                      "HTTP/1.1 200 OK\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Content-Length: 2\r\n\r\nok")
      : mode_(mode),
        response_(std::move(response)),
        server_([this](boost::asio::ip::tcp::socket& socket) { Serve(socket); }) {}

  std::uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  // Connections that are over: the proxy closed them (or, in kClose and kAnswerAndClose, the
  // server did).
  int ended() const { return ended_; }
  // Everything received so far, all connections one after the other.
  std::string received() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& bytes : received_) all += *bytes;
    return all;
  }

 private:
  // Whether `data` holds a whole request after `from`, and where it ends.
  static bool WholeRequest(const std::string& data, std::size_t from, std::size_t& end) {
    namespace http = boost::beast::http;
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t n =
        parser.put(boost::asio::buffer(data.data() + from, data.size() - from), ec);
    if (ec || !parser.is_done()) return false;
    end = from + n;
    return true;
  }

  void Serve(boost::asio::ip::tcp::socket& socket) {
    auto bytes = std::make_shared<std::string>();
    {
      std::lock_guard lock(mutex_);
      received_.push_back(bytes);
    }
    std::string seen;
    std::size_t answered_to = 0;
    char buffer[65536];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) {
        ++ended_;  // the proxy closed it (or the server is being destroyed)
        return;
      }
      seen.append(buffer, n);
      {
        std::lock_guard lock(mutex_);
        bytes->append(buffer, n);
      }
      if (mode_ == Mode::kClose) {
        socket.close(ec);
        ++ended_;
        return;
      }
      std::size_t end = 0;
      while (mode_ != Mode::kSilent && WholeRequest(seen, answered_to, end)) {
        answered_to = end;
        const std::string out =
            mode_ == Mode::kStall ? response_.substr(0, response_.size() / 2) : response_;
        boost::asio::write(socket, boost::asio::buffer(out), ec);
        if (mode_ == Mode::kAnswerAndClose) {
          socket.close(ec);
          ++ended_;
          return;
        }
      }
    }
  }

  Mode mode_;
  std::string response_;
  std::atomic<int> ended_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<std::string>> received_;
  TestWebServer server_;  // last: its threads stop before what they use goes
};

// What came back for raw bytes sent on a fresh connection, read until the proxy closes or falls
// silent for `quiet`.
struct RawReply {
  std::string bytes;
  bool closed = false;
  int status() const {
    return bytes.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(bytes.substr(9, 3)) : 0;
  }
};

// `then_end`: the client's end follows its bytes at once, as `printf ... | nc -N` sends them.
inline RawReply RawExchange(std::uint16_t port, const std::string& bytes,
                            std::chrono::milliseconds quiet, bool then_end = false) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  if (then_end) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  RawReply reply;
  char data[65536];
  while (true) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const std::size_t n = socket.read_some(asio::buffer(data), ec);
    if (ec) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(data, n);
  }
  return reply;
}

inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quenlarbix::shaping::testing
