// A Web server that records the bytes it receives, connection by connection, and answers each
// complete request with one fixed response, or misbehaves: never answers, closes at once, or
// stops in the middle of its response. One thread per connection.
#pragma once

#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlarbix::shaping::testing {

class RawUpstream {
 public:
  enum class Mode {
    kAnswer,  // `response` to each complete request
    kSilent,  // reads everything, never answers
    kClose,   // closes as soon as a request's first bytes came
    kStall,   // sends the first half of `response` once a request is complete, then nothing
  };

  explicit RawUpstream(Mode mode, std::string response =
                                      "HTTP/1.1 200 OK\r\n"
                                      "Content-Type: text/plain\r\n"
                                      "Content-Length: 2\r\n\r\nok")
      : mode_(mode), response_(std::move(response)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawUpstream() {
    stopping_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // Connections that are over: the proxy closed them (or, in kClose, the server did).
  int ended() const { return ended_; }
  // Everything received so far, all connections one after the other.
  std::string received() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& bytes : received_) all += *bytes;
    return all;
  }

 private:
  void AcceptLoop() {
    while (true) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_ || ec) return;
      ++connections_;
      auto bytes = std::make_shared<std::string>();
      {
        std::lock_guard lock(mutex_);
        received_.push_back(bytes);
      }
      workers_.emplace_back([this, socket, bytes] { Serve(*socket, *bytes); });
    }
  }

  // Whether `data` holds a whole request (after `from`), and where it ends.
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

  void Serve(boost::asio::ip::tcp::socket& socket, std::string& bytes) {
    std::size_t answered_to = 0;
    char buffer[65536];
    boost::system::error_code ec;
    while (!stopping_) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
      if (ec) {
        ++ended_;
        return;
      }
      {
        std::lock_guard lock(mutex_);
        bytes.append(buffer, n);
      }
      if (mode_ == Mode::kClose) {
        socket.close(ec);
        ++ended_;
        return;
      }
      std::size_t end = 0;
      std::string copy;
      {
        std::lock_guard lock(mutex_);
        copy = bytes;
      }
      while (mode_ != Mode::kSilent && WholeRequest(copy, answered_to, end)) {
        answered_to = end;
        const std::string out =
            mode_ == Mode::kStall ? response_.substr(0, response_.size() / 2) : response_;
        boost::asio::write(socket, boost::asio::buffer(out), ec);
      }
    }
  }

  Mode mode_;
  std::string response_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<std::string>> received_;
  std::vector<std::thread> workers_;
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

inline RawReply RawExchange(std::uint16_t port, const std::string& bytes,
                            std::chrono::milliseconds quiet) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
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
