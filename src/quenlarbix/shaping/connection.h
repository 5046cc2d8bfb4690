// One proxied client connection and its connection to the Web server. Client bytes go upstream
// as they came (plus X-Forwarded-For); the server's bytes go back to the client through the
// limiter, run by run, and are counted by the meter once written.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quenlarbix/shaping/byte_buffer.h"
#include "quenlarbix/shaping/client_table.h"
#include "quenlarbix/shaping/exchange_tracker.h"
#include "quenlarbix/shaping/limiter.h"
#include "quenlarbix/shaping/unsent_bound.h"

namespace quenlarbix::shaping {

class ShapingCore;

// The client table's key for an address; IPv4-mapped IPv6 is the IPv4 address.
ClientKey ClientKeyOf(const boost::asio::ip::address& address);

class Connection final : public std::enable_shared_from_this<Connection>, public Waiter {
 public:
  Connection(std::shared_ptr<ShapingCore> core, boost::asio::ip::tcp::socket client);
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

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  enum class Upstream { kNone, kConnecting, kConnected, kFailed };

  void Pump();
  bool StepClient();
  bool StepServer();
  void CheckEnd();
  void ReadClient();
  void OnClientRead(const boost::system::error_code& ec, std::size_t n);
  void Connect();
  void ConnectRouted();
  void OnConnected(const boost::system::error_code& ec);
  void WriteUpstream();
  void ReadUpstream();
  void SendNext();
  void WriteClient(std::uint64_t bytes);
  void NoteGrant(std::uint64_t granted);
  void SendLocal(int status);
  void EndGracefully();
  void UpdateDeadline();
  void ArmTimer(SteadyTime at);
  void OnTimer(std::uint64_t generation, const boost::system::error_code& ec);
  void Expire();
  bool Delivered() const;
  // Hooks for the upstream pool, in connection_reuse.cpp.
  bool ReuseUpstream(const std::string& server);
  void ParkUpstream();
  void ParkClient();
  bool ClientReadParked(std::uint64_t epoch, const boost::system::error_code& ec, std::size_t n);
  void OnClientReadable(std::uint64_t epoch, const boost::system::error_code& ec);

  std::shared_ptr<ShapingCore> core_;
  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::socket upstream_;
  std::optional<boost::asio::ip::tcp::resolver> resolver_;
  boost::asio::steady_timer timer_;
  std::string client_text_;
  ClientTable::Lease lease_;
  std::optional<ExchangeTracker> tracker_;
  ByteBuffer from_client_;
  ByteBuffer from_server_;

  // Client to server.
  std::optional<ExchangeTracker::ClientStep> forward_;  // taken by the tracker, not yet written
  bool client_reading_ = false;
  bool client_parked_ = false;      // an idle client is awaited without a buffer (connection_reuse)
  std::uint64_t client_epoch_ = 0;  // a read begun before the client was parked is void
  bool client_eof_ = false;
  bool upstream_writing_ = false;
  bool upstream_shut_ = false;
  Upstream upstream_state_ = Upstream::kNone;
  std::string upstream_key_;          // the pool's name for the Web server, when it may be pooled
  std::uint64_t upstream_epoch_ = 0;  // a read begun before the connection was parked is void

  // Server to client.
  std::deque<OutRun> runs_;  // cover the first parsed_ bytes of from_server_
  std::vector<OutRun> new_runs_;
  std::size_t parsed_ = 0;
  bool upstream_reading_ = false;
  bool upstream_eof_ = false;
  bool upstream_done_ = false;  // the tracker has seen the end too
  bool client_writing_ = false;
  bool waiting_grant_ = false;
  int write_site_ = -1;
  UnsentBound unsent_;  // hook: bounds what a shaped write leaves in the kernel

  // Endings.
  bool local_ = false;      // an answer of our own (502, 400, ...) is going out
  std::string local_text_;
  bool lingering_ = false;  // our side is shut; reading the client's last bytes until it closes
  bool closed_ = false;
  bool pumping_ = false;
  bool repump_ = false;

  // Deadlines.
  bool head_wait_ = false;
  bool idle_ = false;
  SteadyTime head_deadline_{};
  SteadyTime idle_deadline_{};
  SteadyTime connect_deadline_{};
  SteadyTime linger_deadline_{};
  SteadyTime write_deadline_{};
  SteadyTime deadline_ = SteadyTime::max();
  SteadyTime armed_for_ = SteadyTime::max();
  std::uint64_t timer_generation_ = 0;
};

}  // namespace quenlarbix::shaping
