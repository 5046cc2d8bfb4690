// One proxied client connection and its connection to the Web server. Client bytes go upstream
// as the exchange tracker framed them (plus X-Forwarded-For); the server's bytes go back to the
// client through the limiter, run by run, and are counted by the meter once written. Each side
// has one state, the connection one ending; when a wait runs out is for connection_rules.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenlarbix/shaping/byte_buffer.h"
#include "quenlarbix/shaping/client_table.h"
#include "quenlarbix/shaping/connection_rules.h"
#include "quenlarbix/shaping/exchange_tracker.h"
#include "quenlarbix/shaping/flat_queue.h"
#include "quenlarbix/shaping/limiter.h"
#include "quenlarbix/shaping/loop_socket.h"
#include "quenlarbix/shaping/unsent_bound.h"

namespace quenlarbix::shaping {

class ShapingCore;

// The client table's key for an address; IPv4-mapped IPv6 is the IPv4 address.
ClientKey ClientKeyOf(const boost::asio::ip::address& address);

class Connection final : public std::enable_shared_from_this<Connection>, public Waiter {
 public:
  Connection(std::shared_ptr<ShapingCore> core, LoopSocket client);

  // The site of the response bytes it sends (or last sent); -1 for none yet or the unknown host.
  int site() const { return write_site_; }
  ~Connection();

  void Start();
  // Ends both sides at once; idempotent.
  void Close();

  void Granted(std::uint64_t bytes) override;
  // A new configuration or flag: the waiting run's path and size anew.
  void Reresolve(Path& path, std::uint64_t& want);
  // Hook (connection_reuse.cpp), about once a second: a client idle between requests gives its
  // Web server connection to the pool and its buffers back.
  void ParkIfIdle();
  // Hook from the same housekeeping: a reload's timeouts apply to the waits under way too.
  void FollowSettings();

 private:
  // The client's side: whether its bytes are still taken as requests.
  enum class ClientSide {
    kReading,
    kDiscarding,  // no more requests are taken; its bytes are read only to see it hang up
    kHungUp,
  };
  // The Web server's side.
  enum class ServerSide { kNone, kConnecting, kConnected, kEnded, kFailed };

  void Pump();
  bool StepClient();
  bool StepServer();
  void CheckEnd();
  void ReadClient();
  void OnClientRead(const boost::system::error_code& ec, std::size_t n);
  void WatchHangUp();
  void AwaitClientReset();
  bool ClientReset();
  void Connect();
  void ConnectAny(std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::size_t next);
  void ConnectRouted();
  void OnConnected(const boost::system::error_code& ec);
  void FailUpstream(UpstreamFailure cause);
  void WriteUpstream();
  void ReadUpstream();
  void CountAnswers(const std::vector<OutRun>& runs);
  void DropUnasked();
  void SendNext();
  // `may_finish_now`: the write may complete before it returns (not from inside the limiter).
  void WriteClient(std::uint64_t bytes, bool may_finish_now);
  void ClientWritten(std::uint64_t bytes);
  void NoteGrant(std::uint64_t granted);
  void SendLocal(int status);
  void EndGracefully();
  ConnectionState State() const;
  void UpdateDeadline();
  void ArmTimer(SteadyTime at);
  void OnTimer();
  void Expire();
  bool Delivered() const;
  // Hooks for the upstream pool, in connection_reuse.cpp.
  bool ReuseUpstream(const std::string& server);
  void ParkUpstream();
  void ParkClient();
  bool ClientReadParked(std::uint64_t epoch, const boost::system::error_code& ec, std::size_t n);
  void OnClientReadable(std::uint64_t epoch, const boost::system::error_code& ec);
  void KeepForRetry(const std::vector<boost::asio::const_buffer>& buffers);
  bool RetryFresh();
  void WriteRetry();

  std::shared_ptr<ShapingCore> core_;
  LoopSocket client_;
  LoopSocket upstream_;
  LoopTimer timer_;
  std::string client_text_;
  ClientTable::Lease lease_;
  std::optional<ExchangeTracker> tracker_;
  ByteBuffer from_client_;
  ByteBuffer from_server_;
  ConnectionTimeouts timeouts_;
  std::shared_ptr<const ProxySettings> timeouts_of_;  // what they were taken from, until a reload

  ClientSide client_side_ = ClientSide::kReading;
  ServerSide server_side_ = ServerSide::kNone;
  Ending ending_ = Ending::kOpen;

  // Client to server: I/O under way.
  std::optional<ExchangeTracker::ClientStep> forward_;  // taken by the tracker, not yet written
  bool client_reading_ = false;
  bool upstream_writing_ = false;
  bool upstream_shut_ = false;
  bool client_parked_ = false;      // an idle client is awaited without a buffer (connection_reuse)
  std::uint64_t client_epoch_ = 0;  // a read begun before the client was parked is void
  std::string upstream_key_;        // the pool's name for the Web server, when it may be pooled
  std::uint64_t upstream_epoch_ = 0;  // a read begun before the connection was parked is void
  // A pooled connection that has not answered yet may have been closed by its server just as it
  // was taken: what went on it, to send again on a fresh one (connection_reuse).
  bool upstream_reused_ = false;
  bool connect_fresh_ = false;
  std::string retry_bytes_;
  std::shared_ptr<std::string> resend_;
  bool watching_reset_ = false;  // the client hung up; a reset would show it is gone

  // Server to client: I/O under way.
  FlatQueue<OutRun> runs_;  // cover the first parsed_ bytes of from_server_
  std::vector<OutRun> new_runs_;
  std::size_t parsed_ = 0;
  bool upstream_reading_ = false;
  bool upstream_eof_ = false;  // read to its end; the tracker has not seen the end yet
  bool client_writing_ = false;
  bool waiting_grant_ = false;
  int write_site_ = -1;
  const ResponseTag* counted_ = nullptr;  // the last response whose status was counted
  UnsentBound unsent_;                    // hook: bounds what a shaped write leaves in the kernel

  std::string local_text_;
  bool pumping_ = false;
  bool repump_ = false;

  // Deadlines: when each wait began, and what the rules made of them.
  WaitStarts starts_;
  Inbound last_in_ = Inbound::kNew;
  bool was_quiet_ = false;
  bool was_reading_client_ = true;
  Due due_;
  SteadyTime armed_for_ = SteadyTime::max();
};

}  // namespace quenlarbix::shaping
