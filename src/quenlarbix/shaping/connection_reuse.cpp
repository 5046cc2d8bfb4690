// The connection's side of the upstream pool: a request with no Web server connection of its own
// takes a pooled one before it connects, and a client that stays idle between requests parks its
// connection there. Kept apart from the connection's state handling; each function is one hook.
#include <array>
#include <boost/asio/error.hpp>
#include <chrono>
#include <string_view>
#include <utility>

#include "quenlarbix/shaping/connection.h"
#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::shaping {

namespace {

// A client that sends its next request within this keeps its own connection: parking costs two
// system calls, and the busy clients are the ones for whom the pool would change nothing.
constexpr auto kParkAfter = std::chrono::seconds(1);

// A request sent on a pooled connection is kept up to this size until the server answers.
constexpr std::size_t kRetryMost = 64 * 1024;

// A request that may go to the server twice: one its first connection may have seen already.
bool Idempotent(std::string_view request) {
  constexpr std::array<std::string_view, 6> kMethods = {"GET",   "HEAD", "OPTIONS",
                                                        "TRACE", "PUT",  "DELETE"};
  const std::string_view method = request.substr(0, request.find(' '));
  for (const std::string_view m : kMethods) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

// Hook at the connect point: true when a pooled connection to `server` now serves this one.
bool Connection::ReuseUpstream(const std::string& server) {
  upstream_key_ = server;
  if (connect_fresh_) {
    connect_fresh_ = false;  // the retry of a request a pooled one lost
    return false;
  }
  auto pooled = core_->upstream_pool().Take(server);
  if (!pooled) return false;
  upstream_ = std::move(*pooled);
  server_side_ = ServerSide::kConnected;
  upstream_reused_ = true;
  retry_bytes_.clear();
  starts_.upstream = std::chrono::steady_clock::now();
  repump_ = true;  // Connect runs inside Pump: the request goes out in its next turn
  return true;
}

// Hook before a write to the Web server: keeps what goes on a pooled connection that has not
// answered yet.
void Connection::KeepForRetry(const std::vector<boost::asio::const_buffer>& buffers) {
  if (!upstream_reused_) return;
  for (const auto& buffer : buffers) {
    retry_bytes_.append(static_cast<const char*>(buffer.data()), buffer.size());
  }
  if (retry_bytes_.size() > kRetryMost) {
    upstream_reused_ = false;
    retry_bytes_ = std::string();
  }
}

// Hook where the Web server closed or refused a write: a pooled connection that did so before
// its first answer byte was most likely closed by its server's keep-alive timeout as it was
// taken, and never saw the request. A request that may go twice goes again, once, on a fresh
// connection, as nginx retries one on a cached connection; any other gets the 502 as ever.
bool Connection::RetryFresh() {
  if (!upstream_reused_ || ending_ != Ending::kOpen || tracker_->tunnel() ||
      tracker_->outstanding() != 1 || !from_server_.empty() || !Idempotent(retry_bytes_)) {
    return false;
  }
  upstream_reused_ = false;
  ++upstream_epoch_;  // a read under way ends without effect
  upstream_reading_ = false;
  upstream_eof_ = false;
  upstream_shut_ = false;
  upstream_.Close();
  server_side_ = ServerSide::kNone;
  connect_fresh_ = true;
  resend_ = std::make_shared<std::string>(std::move(retry_bytes_));
  retry_bytes_ = std::string();
  return true;
}

void Connection::WriteRetry() {
  upstream_writing_ = true;
  upstream_.WriteAll(
      {boost::asio::buffer(*resend_)}, [self = shared_from_this(), bytes = resend_](
                                           const boost::system::error_code& ec, std::size_t) {
        self->upstream_writing_ = false;
        self->resend_.reset();
        if (self->ending_ == Ending::kClosed) return;
        self->starts_.upstream = std::chrono::steady_clock::now();
        if (ec && self->client_side_ == ClientSide::kReading) {
          self->client_side_ = ClientSide::kDiscarding;  // the server went away a second time
        }
        self->Pump();
      });
}

void Connection::ParkUpstream() {
  ++upstream_epoch_;  // the read under way ends without effect
  upstream_reading_ = false;
  upstream_.Cancel();
  core_->upstream_pool().Give(upstream_key_, std::move(upstream_));
  upstream_ = LoopSocket(core_->loop());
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
  runs_.Release();
  std::vector<OutRun>().swap(new_runs_);
  tracker_->Trim();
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
  client_.Cancel();
  // Set up at once, in this same turn of the loop, so that nothing arriving from now on is missed.
  client_.WaitReadable(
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
