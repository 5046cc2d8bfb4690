/*
 * Runs the control socket from bind to close: Listen makes the descriptor that the constructor
 * takes over, and Start begins a chain in which Accept hands a new connection to Admit and then
 * arms itself again. An admitted peer is served in strict alternation: one record is received,
 * answered by the handler and its reply sent before the next receive begins. session_ is the peer
 * being served, against which a newcomer is checked. Pending receives and sends hold their own
 * reference to the session, so its buffers outlast EndSession.
 */
#include "quenlarbix/control_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "driver/device_protocol.h"
#include "quenlarbix/private_directory.h"

namespace quenlarbix {

namespace asio = boost::asio;

struct ControlDevice::Session {
  explicit Session(Protocol::socket s, std::string who)
      : socket(std::move(s)), peer(std::move(who)) {}

  Protocol::socket socket;
  std::string peer;  // "pid 123 uid 0", for the log
  std::vector<std::uint8_t> record = std::vector<std::uint8_t>(protocol::kMaxMessageSize);
  // Written by each receive; MSG_TRUNC in it is what tells a record cut to the buffer's size from
  // one that just fits.
  asio::socket_base::message_flags flags = 0;
  std::vector<std::uint8_t> reply;
  bool open = true;
};

namespace {

// The greeting is the first thing on a fresh socket, so it never has to wait for room.
void SendNow(int fd, const std::vector<std::uint8_t>& message) {
  [[maybe_unused]] const ssize_t sent =
      send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// True when the peer has closed its end, even if its last records are still unread.
bool PeerHasLeft(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // The zero timeout makes this a glance, not a wait. Unread data alone gives POLLIN, which the
  // mask leaves out, so a connected peer with queued requests still counts as present.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int ControlDevice::Listen(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path is for the terminating zero that the copy below includes: with Linux's
  // 108 bytes, a path of 107 fits and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "device path is empty or too long for a socket: " + path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat existing {};
  // lstat does not follow a symbolic link, so a link at the path is refused as not a socket, even
  // when it leads to one.
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = "something that is not a socket is in the way: " + path;
      return -1;
    }
    unlink(path.c_str());
  }

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // The socket file is born with mode 0600: there is no moment in which another user may connect.
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) {
    error = "bind " + path + ": " + std::strerror(bind_error);
    close(fd);
    return -1;
  }
  MarkOwnSocketKept(path);
  if (listen(fd, 8) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

ControlDevice::ControlDevice(asio::io_context& io, int listening_fd, ShapingEngine& engine,
                             PeerPolicy allowed, LogSink log)
    : acceptor_(io, Protocol(AF_UNIX, 0), listening_fd),
      retry_timer_(io),
      handler_(engine),
      allowed_(std::move(allowed)),
      log_(std::move(log)) {}

ControlDevice::~ControlDevice() { Stop(); }

void ControlDevice::Start() { Accept(); }

void ControlDevice::Stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  if (session_) EndSession(session_, "service stopping");
}

void ControlDevice::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, Protocol::socket socket) {
    if (stopped_) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later instead of spinning.
      log_("accept failed: " + ec.message());
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this](const boost::system::error_code& timer_ec) {
        if (!timer_ec && !stopped_) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

// A return before the session is made destroys socket, which closes the connection right after the
// greeting.
void ControlDevice::Admit(Protocol::socket socket) {
  const int fd = socket.native_handle();
  ucred cred{};
  socklen_t cred_size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) != 0) {
    log_("refused a peer whose credentials cannot be read");
    SendNow(fd, protocol::EncodeGreeting(protocol::Verdict::kDenied));
    return;
  }
  const std::string peer = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
  if (!allowed_(cred.uid)) {
    log_("refused peer " + peer + ": user not allowed");
    SendNow(fd, protocol::EncodeGreeting(protocol::Verdict::kDenied));
    return;
  }
  if (session_) {
    // The holder may have closed its end while the receive that would report it is still queued.
    // Looking at the socket itself lets a controller that reconnects at once take over instead of
    // being told busy.
    if (!PeerHasLeft(session_->socket.native_handle())) {
      log_("refused peer " + peer + ": device busy (held by " + session_->peer + ")");
      SendNow(fd, protocol::EncodeGreeting(protocol::Verdict::kBusy));
      return;
    }
    EndSession(session_, "peer left");
  }
  session_ = std::make_shared<Session>(std::move(socket), peer);
  // fd stays valid although socket was moved from: the descriptor went to the session unchanged.
  // The greeting precedes Receive, so no reply can get ahead of it.
  SendNow(fd, protocol::EncodeGreeting(protocol::Verdict::kAdmitted));
  log_("admitted peer " + peer);
  Receive(session_);
}

void ControlDevice::Receive(const std::shared_ptr<Session>& session) {
  session->socket.async_receive(
      asio::buffer(session->record), session->flags,
      [this, session](const boost::system::error_code& ec, std::size_t size) {
        if (!session->open) return;
        // A zero-length record cannot be told from the end of the connection; either way the
        // peer has nothing more to say.
        if (ec || size == 0) {
          EndSession(session, ec && ec != asio::error::eof ? ec.message() : "peer left");
          return;
        }
        ControlOutcome outcome;
        // The kernel drops the rest of an overlong record, so the next receive starts at a fresh
        // one; the peer gets kMalformed and keeps its session.
        if (session->flags & MSG_TRUNC) {
          outcome.status = protocol::Status::kMalformed;
          outcome.rejection =
              "record longer than " + std::to_string(protocol::kMaxMessageSize) + " bytes";
        } else {
          outcome = handler_.HandleRecord(std::span(session->record.data(), size));
        }
        if (!outcome.rejection.empty()) {
          log_("rejected request from " + session->peer + ": " + outcome.rejection);
        }
        // Kept in the session because async_send only refers to the bytes until it completes.
        session->reply = outcome.ReplyRecord();
        const bool ends = outcome.ends_session;
        session->socket.async_send(
            asio::buffer(session->reply), 0,
            [this, session, ends](const boost::system::error_code& send_ec, std::size_t) {
              if (!session->open) return;
              if (send_ec) {
                EndSession(session, send_ec.message());
              } else if (ends) {
                EndSession(session, "DriverStop");
              } else {
                Receive(session);
              }
            });
      });
}

void ControlDevice::EndSession(const std::shared_ptr<Session>& session, const std::string& why) {
  if (!session->open) return;
  session->open = false;
  boost::system::error_code ignored;
  session->socket.close(ignored);
  log_("session of peer " + session->peer + " ended: " + why);
  // Stop and Admit pass session_ itself by reference, so the reset empties session too and has to
  // stay the last use of it.
  if (session_ == session) session_.reset();
}

}  // namespace quenlarbix
