// The admin listener: a read-only HTTP server of its own, on the service's event loop, apart
// from the visitors' port. It serves the status page at "/", its figures at "/status.json" and
// Prometheus metrics at "/metrics"; nothing it answers changes the service.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quenlarbix/admin/credentials.h"
#include "quenlarbix/admin/figures.h"

namespace quenlarbix::admin {

class AdminSession;

class AdminServer {
 public:
  // Fills a snapshot of the figures and the service's facts; called on the event loop.
  using Snapshot = std::function<void(Figures&, ServiceFacts&)>;
  using Log = std::function<void(std::string_view)>;

  // `credentials`, when set, are required of every request.
  AdminServer(boost::asio::io_context& io, boost::asio::ip::tcp::endpoint endpoint,
              std::optional<Credentials> credentials, Snapshot snapshot, Log log);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // False with `error` set when the address cannot be had.
  bool Start(std::string& error);
  // After a failed Start: tries again every `interval` until it listens, then calls `listening`
  // with where.
  using Listening = std::function<void(const boost::asio::ip::tcp::endpoint&)>;
  void RetryEvery(std::chrono::milliseconds interval, Listening listening);
  void Stop();
  std::optional<boost::asio::ip::tcp::endpoint> endpoint() const;

  static constexpr std::size_t kMaxSessions = 32;

 private:
  friend class AdminSession;
  struct State;
  static bool Listen(const std::shared_ptr<State>& state, std::string& error);
  static void Retry(const std::shared_ptr<State>& state, std::chrono::milliseconds interval,
                    Listening listening);
  static void Accept(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quenlarbix::admin
