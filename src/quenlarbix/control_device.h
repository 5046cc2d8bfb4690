// The service's control device: a SOCK_SEQPACKET socket on which one peer at a time sends control
// requests and gets one reply each. Runs on the service's event loop.
#pragma once

#include <sys/types.h>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "quenlarbix/control_handler.h"
#include "quenlarbix/service_log.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

class ControlDevice {
 public:
  using PeerPolicy = std::function<bool(uid_t peer_uid)>;

  // Binds a listening socket at path with mode 0600, replacing a leftover socket there (the
  // caller holds the pid-file lock, so no live service owns it). Returns -1 and sets error when
  // that fails.
  static int Listen(const std::string& path, std::string& error);

  // Takes over listening_fd. The engine must outlive the device, and the device must outlive
  // every run of the event loop that may still deliver its handlers.
  ControlDevice(boost::asio::io_context& io, int listening_fd, ShapingEngine& engine,
                PeerPolicy allowed, LogSink log);
  ~ControlDevice();
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  void Start();
  void set_status_source(ControlHandler::StatusSource source) {
    handler_.set_status_source(std::move(source));
  }
  // Stops accepting and ends the open session. Handlers still queued then do nothing.
  void Stop();

 private:
  using Protocol = boost::asio::generic::seq_packet_protocol;
  struct Session;

  void Accept();
  void Admit(Protocol::socket socket);
  void Receive(const std::shared_ptr<Session>& session);
  void EndSession(const std::shared_ptr<Session>& session, const std::string& why);

  boost::asio::basic_socket_acceptor<Protocol> acceptor_;
  boost::asio::steady_timer retry_timer_;
  ControlHandler handler_;
  PeerPolicy allowed_;
  LogSink log_;
  std::shared_ptr<Session> session_;
  bool stopped_ = false;
};

}  // namespace quenlarbix
