// A small Web server for end-to-end tests, on its own thread, one thread per connection:
//   /bytes/N          N bytes of Pattern(), Content-Length, text/plain
//   /chunked/N        the same, chunked
//   /close/N          the same, HTTP/1.0 style: no length, ends with the close
//   /headers          the request head as the body
//   /name             the server's name as the body
//   /upgrade          101 Switching Protocols, then echoes whatever arrives
// With `raw_echo` it echoes whatever it receives instead; with a handler, the handler serves
// each connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quenlarbix/shaping/beast_http.h"

namespace quenlarbix::shaping::testing {

// Bytes [from, from + n) of the bodies the server sends.
inline std::string Pattern(std::size_t n, std::size_t from = 0) {
  std::string s(n, '\0');
  for (std::size_t i = from; i < from + n; ++i) {
    // A byte depends only on its absolute index, so a piece made with `from` equals the same
    // stretch of the whole body. The i / 251 term breaks the 256-byte cycle of i * 7: byte 0 is 0,
    // but byte 256 is (1792 + 1) % 256 = 1, so a misplaced block shows.
    s[i - from] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return s;
}

class TestWebServer {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit TestWebServer(Handler handler) : TestWebServer("handler", false, std::move(handler)) {}

  explicit TestWebServer(std::string name, bool raw_echo = false, Handler handler = {})
      : name_(std::move(name)), raw_echo_(raw_echo), handler_(std::move(handler)), acceptor_(io_) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the port is known and the members declared after thread_ exist. The
    // acceptor already listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestWebServer() {
    // Set before the wake-up connection, so that the accept loop sees it when accept returns.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    // Once the accept thread has ended, no socket or worker can be added behind the loops below.
    thread_.join();
    std::lock_guard lock(mutex_);
    // Ends the reads that workers may be blocked in; without it the joins could wait forever.
    // Workers never take mutex_, so joining under the lock cannot deadlock, but a handler must
    // return once its socket is shut down.
    for (auto& socket : sockets_) socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    for (auto& worker : workers_) worker.join();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void AcceptLoop() {
    while (true) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // An accept error ends the loop for good. The destructor's own connection leaves here too,
      // before it is counted.
      if (stopping_ || ec) return;
      ++connections_;
      std::lock_guard lock(mutex_);
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] {
        if (handler_) {
          handler_(*socket);
        } else if (raw_echo_) {
          Echo(*socket);
        } else {
          Serve(*socket);
        }
        boost::system::error_code ignored;
        // sockets_ keeps the socket until the server is destroyed, so the worker's end does not
        // close it; this shutdown is what tells the peer that the conversation is over.
        socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
      });
    }
  }

  static void Echo(boost::asio::ip::tcp::socket& socket) {
    char data[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket.read_some(boost::asio::buffer(data), ec);
      if (ec) return;
      boost::asio::write(socket, boost::asio::buffer(data, n), ec);
      if (ec) return;
    }
  }

  void Serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    // Outlives each request, because a read may take in bytes beyond it: the start of the next
    // request or, after /upgrade, of the tunnel.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (true) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) return;
      const std::string target(request.target());
      // Reads the number after a route of `prefix` characters: /bytes/12 with 7 gives 12. Digits
      // must follow, since stoull throws without them.
      const auto number = [&](std::size_t prefix) {
        return static_cast<std::size_t>(std::stoull(target.substr(prefix)));
      };
      if (target == "/upgrade") {
        const std::string head =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(head), ec);
        // Whatever came behind the request is the tunnel's first bytes.
        boost::asio::write(socket, buffer.data(), ec);
        Echo(socket);
        return;
      }
      if (target.rfind("/bytes/", 0) == 0 && number(7) > (1u << 20)) {
        // Large bodies are streamed, so that only the proxy's memory grows with them.
        const std::size_t size = number(7);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(size) + "\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(head), ec);
        // For 1048577 bytes this sends sixteen pieces of 65536 and a last one of 1 byte; a failed
        // write ends the loop.
        for (std::size_t at = 0; at < size && !ec; at += 65536) {
          boost::asio::write(socket, boost::asio::buffer(Pattern(std::min<std::size_t>(65536, size - at), at)), ec);
        }
        if (ec) return;
        continue;
      }
      if (target.rfind("/close/", 0) == 0) {
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(head + Pattern(number(7))), ec);
        // With no length in the head, the end of the stream is what marks the end of the body.
        socket.shutdown(boost::asio::socket_base::shutdown_send, ec);
        return;
      }
      http::response<http::string_body> response(http::status::ok, request.version());
      response.set(http::field::content_type, "text/plain");
      if (target.rfind("/bytes/", 0) == 0) {
        response.body() = Pattern(number(7));
      } else if (target.rfind("/chunked/", 0) == 0) {
        response.body() = Pattern(number(9));
        response.chunked(true);
      } else if (target == "/headers") {
        std::ostringstream head;
        head << request.base();
        response.body() = head.str();
      } else if (target == "/name") {
        response.body() = name_;
      } else {
        response.result(http::status::not_found);
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      // prepare_payload() knows the string's size and sets Content-Length in place of chunked
      // coding, so chunking is asked for again here.
      if (target.rfind("/chunked/", 0) == 0) response.chunked(true);
      // For HEAD only the headers go out, still describing the body that GET would get.
      if (request.method() == http::verb::head) {
        http::response_serializer<http::string_body> serializer(response);
        http::write_header(socket, serializer, ec);
      } else {
        http::write(socket, response, ec);
      }
      if (ec || !request.keep_alive()) return;
    }
  }

  std::string name_;
  bool raw_echo_;
  Handler handler_;
  // Nothing runs this context, as the socket calls here block. It is declared before the acceptor
  // and the sockets, so it outlives them.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Guards sockets_ and workers_, which the accept thread fills and the destructor walks.
  std::mutex mutex_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> workers_;
};

}  // namespace quenlarbix::shaping::testing
