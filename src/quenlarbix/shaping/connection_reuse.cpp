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
  server_side_ = ServerSide::kConnected;
  starts_.upstream = std::chrono::steady_clock::now();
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
  server_side_ = ServerSide::kNone;
}

// Hook from the engine's housekeeping, about once a second.
void Connection::ParkIfIdle() {
  if (ending_ != Ending::kOpen) return;
  const ConnectionState state = State();
  if (state.in != Inbound::kBetween || state.out != Outbound::kNone || !state.delivered) return;
  if (std::chrono::steady_clock::now() < starts_.idle + kParkAfter) return;
  if (server_side_ == ServerSide::kConnected && !upstream_key_.empty() && !upstream_writing_ &&
      !upstream_eof_ && !upstream_shut_ && !forward_ && from_server_.empty()) {
    ParkUpstream();
  }
  if (!upstream_reading_) from_server_.Release();
  ParkClient();
}

// An idle client's next request is awaited without a buffer: the read under way is traded for a
// wait for readability, and the buffer goes back until something arrives.
void Connection::ParkClient() {
  if (!client_reading_ || client_parked_ || client_side_ != ClientSide::kReading ||
      ending_ != Ending::kOpen || !from_client_.empty()) {
    return;
  }
  client_parked_ = true;
  ++client_epoch_;
  boost::system::error_code ignored;
  client_.cancel(ignored);
  // Set up at once, in this same turn of the loop, so that nothing arriving from now on is missed.
  client_.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      [self = shared_from_this(), epoch = client_epoch_](const boost::system::error_code& ec) {
        self->OnClientReadable(epoch, ec);
      });
}

// Hook in the client read's handler: true when the read ended because it was traded for the wait,
// with nothing read.
bool Connection::ClientReadParked(std::uint64_t epoch, const boost::system::error_code& ec,
                                  std::size_t n) {
  if (epoch == client_epoch_) return false;
  if (n == 0 && ec == boost::asio::error::operation_aborted) {
    if (client_parked_) from_client_.Release();  // no read fills it now
    return true;
  }
  // It had ended before it could be given up: what it brought is handled as ever, and the wait
  // that was to replace it is void.
  client_parked_ = false;
  ++client_epoch_;
  return false;
}

void Connection::OnClientReadable(std::uint64_t epoch, const boost::system::error_code& ec) {
  if (epoch != client_epoch_ || ending_ == Ending::kClosed) return;
  client_parked_ = false;
  client_reading_ = false;
  if (ec) {
    Close();
    return;
  }
  ReadClient();
}

}  // namespace quenlarbix::shaping
