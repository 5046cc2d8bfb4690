// The connection's side of the upstream pool: a request with no Web server connection of its own
// takes a pooled one before it connects, and a client that stays idle between requests parks its
// connection there. Kept apart from the connection's state handling; each function is one hook.
#include <chrono>
#include <utility>

#include "quenlarbix/shaping/connection.h"
#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::shaping {

namespace {

// A client that sends its next request within this keeps its own connection: parking costs two
// system calls, and the busy clients are the ones for whom the pool would change nothing.
constexpr auto kParkAfter = std::chrono::seconds(1);

}  // namespace

// Hook at the connect point: true when a pooled connection to `server` now serves this one.
bool Connection::ReuseUpstream(const std::string& server) {
  upstream_key_ = server;
  auto pooled = core_->upstream_pool().Take(server);
  if (!pooled) return false;
  upstream_ = std::move(*pooled);
  upstream_state_ = Upstream::kConnected;
  repump_ = true;  // Connect runs inside Pump: the request goes out in its next turn
  return true;
}

void Connection::ParkUpstream() {
  ++upstream_epoch_;  // the read under way ends without effect
  upstream_reading_ = false;
  boost::system::error_code ignored;
  upstream_.cancel(ignored);
  core_->upstream_pool().Give(upstream_key_, std::move(upstream_));
  upstream_ = boost::asio::ip::tcp::socket(core_->io());
  upstream_state_ = Upstream::kNone;
}

// Hook from the engine's housekeeping, about once a second.
void Connection::ParkIfIdle() {
  if (closed_ || !idle_ || lingering_ || local_) return;
  const auto idle_since = idle_deadline_ - core_->settings().idle_timeout;
  if (std::chrono::steady_clock::now() < idle_since + kParkAfter) return;
  if (upstream_state_ == Upstream::kConnected && !upstream_key_.empty() && !upstream_writing_ &&
      !upstream_eof_ && !upstream_shut_ && !forward_ && !client_eof_ && from_server_.empty()) {
    ParkUpstream();
  }
  if (!upstream_reading_) from_server_.Release();
}

}  // namespace quenlarbix::shaping
