#include "quenlarbix/shaping/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <span>
#include <utility>

#include "quenlarbix/shaping/shaping_core.h"

namespace quenlarbix::shaping {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kInitialBuffer = 4096;

const char* ReasonOf(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 504:
      return "Gateway Timeout";
    default:
      return "Bad Gateway";
  }
}

bool SamePath(const Path& a, const Path& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

ClientKey ClientKeyOf(const asio::ip::address& address) {
  if (address.is_v4()) return ClientKeyFromV4(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return ClientKeyFromV4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  }
  ClientKey key{};
  const auto bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Connection::Connection(std::shared_ptr<ShapingCore> core, LoopSocket client)
    : core_(std::move(core)),
      client_(std::move(client)),
      upstream_(core_->loop()),
      timer_(core_->loop()),
      from_client_(kInitialBuffer, core_->settings().max_header_bytes),
      from_server_(kInitialBuffer, core_->settings().buffer_bytes),
      timeouts_(TimeoutsOf(core_->settings())),
      timeouts_of_(core_->settings_version()) {
  error_code ec;
  const tcp::endpoint peer = client_.remote_endpoint(ec);
  const ClientKey key = ec ? ClientKey{} : ClientKeyOf(peer.address());
  client_text_ = ClientKeyText(key);
  lease_ = core_->clients().Acquire(key);
  ExchangeTracker::Options options;
  options.forwarded_for = core_->settings().forwarded_for;
  options.client_address = client_text_;
  options.max_request_header = core_->settings().max_header_bytes;
  options.max_response_header =
      static_cast<std::uint32_t>(std::min<std::size_t>(core_->settings().buffer_bytes, 1 << 20));
  tracker_.emplace(std::move(options));
  const auto now = std::chrono::steady_clock::now();
  starts_ = WaitStarts{now, now, now, now, now, now, now, now};
}

Connection::~Connection() {
  if (waiting_grant_) core_->limiter().Withdraw(*this);
}

void Connection::Start() {
  client_.SetNoDelay();
  Pump();
}

void Connection::Close() {
  if (ending_ == Ending::kClosed) return;
  ending_ = Ending::kClosed;
  const auto self = shared_from_this();
  client_.Close();
  upstream_.Close();
  timer_.Cancel();
  if (waiting_grant_) {
    core_->limiter().Withdraw(*this);
    waiting_grant_ = false;
  }
  lease_ = ClientTable::Lease();
  core_->Unregister(this);
}

bool Connection::Delivered() const {
  return runs_.empty() && !client_writing_ && !waiting_grant_ && parsed_ == from_server_.size();
}

void Connection::Pump() {
  if (pumping_) {
    repump_ = true;
    return;
  }
  pumping_ = true;
  do {
    repump_ = false;
    const bool client_moved = StepClient();
    if (ending_ == Ending::kClosed) break;
    const bool server_moved = StepServer();
    if (client_moved || server_moved) repump_ = true;
  } while (repump_ && ending_ != Ending::kClosed);
  pumping_ = false;
  if (ending_ == Ending::kClosed) return;
  CheckEnd();
  if (ending_ != Ending::kClosed) UpdateDeadline();
}

// ---- client to server ----

bool Connection::StepClient() {
  bool moved = false;
  if (client_side_ == ClientSide::kReading && ending_ == Ending::kOpen && !forward_ &&
      !from_client_.empty()) {
    auto step = tracker_->OnClientBytes(from_client_.data());
    if (step.consumed > 0) {
      forward_ = std::move(step);
      moved = true;
    }
  }
  if ((forward_ || resend_) && !upstream_writing_) {
    if (server_side_ == ServerSide::kNone) {
      Connect();
    } else if (server_side_ == ServerSide::kConnected) {
      if (resend_) {
        WriteRetry();  // hook: the upstream pool
      } else {
        WriteUpstream();
      }
    }
  }
  // A refused request ends what is taken from the client; the rest is only read to see it go.
  if (!forward_ && tracker_->rejection() != 0 && client_side_ == ClientSide::kReading) {
    client_side_ = ClientSide::kDiscarding;
  }
  // The client has said all it will: so do we, towards the server.
  if (client_side_ == ClientSide::kHungUp && !forward_ && !resend_ &&
      server_side_ == ServerSide::kConnected && !upstream_shut_) {
    upstream_.ShutdownSend();
    upstream_shut_ = true;
  }
  ReadClient();
  return moved;
}

void Connection::ReadClient() {
  if (client_reading_ || client_side_ == ClientSide::kHungUp || ending_ == Ending::kClosed) return;
  const bool discarding = client_side_ == ClientSide::kDiscarding || ending_ != Ending::kOpen;
  if (discarding && !forward_) from_client_.Consume(from_client_.size());
  const auto space = from_client_.Prepare(!upstream_writing_);
  if (space.empty()) return;
  client_reading_ = true;
  client_.ReadSome(
      space.data(), space.size(),
      [self = shared_from_this(), epoch = client_epoch_](const error_code& ec, std::size_t n) {
        if (self->ClientReadParked(epoch, ec, n)) return;  // hook
        self->OnClientRead(ec, n);
      });
}

void Connection::OnClientRead(const error_code& ec, std::size_t n) {
  client_reading_ = false;
  if (ending_ == Ending::kClosed) return;
  if (n > 0) {
    from_client_.Commit(n);
    core_->meter().CountIn(n);
    starts_.body = starts_.tunnel = std::chrono::steady_clock::now();
  }
  if (ending_ == Ending::kLingering) {
    if (ec) {
      Close();
    } else {
      from_client_.Consume(from_client_.size());
      ReadClient();
    }
    return;
  }
  if (ec) {
    client_side_ = ClientSide::kHungUp;
    if (ec != asio::error::eof) {
      Close();  // reset: nobody is left to answer
      return;
    }
  }
  Pump();
  if (client_side_ == ClientSide::kHungUp) WatchHangUp();
}

// A client that hung up while its response flows may only have shut its sending side and still
// read, or it may be gone, which shows only as the reset its system answers our next bytes with.
// A response the limit holds back may not send those for seconds: so one byte goes ahead of the
// limit at once, and the reset is watched for instead of waited for at a later write.
void Connection::WatchHangUp() {
  if (ending_ != Ending::kOpen || watching_reset_) return;
  watching_reset_ = true;
  AwaitClientReset();
  if (ending_ == Ending::kOpen && waiting_grant_) {
    core_->limiter().Withdraw(*this);
    waiting_grant_ = false;
    WriteClient(1, false);
    UpdateDeadline();
  }
}

void Connection::AwaitClientReset() {
  if (ClientReset()) {
    Close();
    return;
  }
  client_.WaitError([self = shared_from_this()](const error_code& ec) {
    if (ec || self->ending_ == Ending::kClosed) return;
    self->AwaitClientReset();  // an error that was no reset: watch on
  });
}

bool Connection::ClientReset() {
  pollfd p{client_.native_handle(), 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void Connection::Connect() {
  server_side_ = ServerSide::kConnecting;
  starts_.connect = std::chrono::steady_clock::now();
  if (core_->route_upstream) {
    ConnectRouted();
    return;
  }
  const std::uint16_t port = core_->UpstreamPort();
  if (port == 0) {
    FailUpstream(UpstreamFailure::kNoPort);
    return;
  }
  const std::string& host = core_->settings().upstream_host;
  if (ReuseUpstream(host + ":" + std::to_string(port))) return;  // hook: the upstream pool
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    upstream_.Connect(tcp::endpoint(address, port),
                      [self = shared_from_this()](const error_code& e) { self->OnConnected(e); });
    return;
  }
  // A name: looked up for each connection, as the system's resolver answers it now.
  core_->Resolve(host, port,
                 [weak = weak_from_this()](const error_code& e, std::vector<tcp::endpoint> found) {
                   const auto self = weak.lock();
                   if (!self || self->ending_ != Ending::kOpen ||
                       self->server_side_ != ServerSide::kConnecting) {
                     return;
                   }
                   if (e || found.empty()) {
                     self->FailUpstream(UpstreamFailure::kResolve);
                     self->Pump();
                     return;
                   }
                   self->ConnectAny(std::move(found), 0);
                 });
}

// Each address of the name in turn, until one takes the connection.
void Connection::ConnectAny(std::vector<tcp::endpoint> endpoints, std::size_t next) {
  const tcp::endpoint endpoint = endpoints[next];
  upstream_.Connect(endpoint, [self = shared_from_this(), endpoints = std::move(endpoints),
                               next](const error_code& e) mutable {
    if (e && e != asio::error::operation_aborted && next + 1 < endpoints.size() &&
        self->ending_ == Ending::kOpen && self->server_side_ == ServerSide::kConnecting) {
      self->upstream_.Close();
      self->ConnectAny(std::move(endpoints), next + 1);
      return;
    }
    self->OnConnected(e);
  });
}

// The connection's own Web server, past the redirect that brought the client here: the mark
// keeps this socket out of that redirect, and the preamble goes before the client's bytes.
void Connection::ConnectRouted() {
  const auto route = core_->route_upstream(client_);
  error_code ec;
  if (route) upstream_.Open(route->endpoint.protocol(), ec);
  if (route && !ec && route->mark != 0) {
    const int mark = static_cast<int>(route->mark);
    if (setsockopt(upstream_.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!route || ec) {
    FailUpstream(route ? UpstreamFailure::kRefused : UpstreamFailure::kNoPort);
    return;
  }
  auto preamble = std::make_shared<std::string>(route->preamble);
  upstream_.Connect(route->endpoint, [self = shared_from_this(), preamble](const error_code& e) {
    if (e || preamble->empty()) {
      self->OnConnected(e);
      return;
    }
    if (self->ending_ != Ending::kOpen || self->server_side_ != ServerSide::kConnecting) return;
    self->upstream_.WriteAll(
        {asio::buffer(*preamble)},
        [self, preamble](const error_code& e2, std::size_t) { self->OnConnected(e2); });
  });
}

void Connection::OnConnected(const error_code& ec) {
  // Our own answer or the end came first, and closed the socket under the connect.
  if (ending_ != Ending::kOpen || server_side_ != ServerSide::kConnecting) return;
  if (ec) {
    FailUpstream(UpstreamFailure::kRefused);
  } else {
    server_side_ = ServerSide::kConnected;
    upstream_reused_ = false;
    starts_.upstream = std::chrono::steady_clock::now();
    upstream_.SetNoDelay();
  }
  Pump();
}

void Connection::FailUpstream(UpstreamFailure cause) {
  server_side_ = ServerSide::kFailed;
  core_->events().Count(cause);
  upstream_.Close();
}

void Connection::WriteUpstream() {
  const auto data = from_client_.data();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(forward_->inserts.size() * 2 + 1);
  std::size_t at = 0;
  for (const Insert& insert : forward_->inserts) {
    if (insert.offset > at) buffers.emplace_back(data.data() + at, insert.offset - at);
    buffers.emplace_back(insert.text.data(), insert.text.size());
    at = insert.offset + insert.replaced;
  }
  if (forward_->consumed > at) buffers.emplace_back(data.data() + at, forward_->consumed - at);
  KeepForRetry(buffers);  // hook: the upstream pool
  upstream_writing_ = true;
  std::size_t sent = upstream_.SendNow(buffers);
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (sent == total) {
    upstream_writing_ = false;
    starts_.upstream = std::chrono::steady_clock::now();
    from_client_.Consume(forward_->consumed);
    forward_.reset();
    Pump();
    return;
  }
  // What is left goes as ever, its failure handled in one place.
  std::size_t skip = 0;
  while (sent >= buffers[skip].size()) sent -= buffers[skip++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(skip));
  buffers.front() += sent;
  upstream_.WriteAll(std::move(buffers),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       self->upstream_writing_ = false;
                       if (self->ending_ == Ending::kClosed) return;
                       self->starts_.upstream = std::chrono::steady_clock::now();
                       if (ec && self->RetryFresh()) {  // hook: the upstream pool
                         self->from_client_.Consume(self->forward_->consumed);
                         self->forward_.reset();
                         self->Pump();
                         return;
                       }
                       if (ec) {
                         // The server went away; what it sent still reaches the client, and
                         // nothing more of the client's goes to it.
                         self->from_client_.Consume(self->from_client_.size());
                         self->forward_.reset();
                         if (self->client_side_ == ClientSide::kReading) {
                           self->client_side_ = ClientSide::kDiscarding;
                         }
                         self->Pump();
                         return;
                       }
                       self->from_client_.Consume(self->forward_->consumed);
                       self->forward_.reset();
                       self->Pump();
                     });
}

// ---- server to client ----

bool Connection::StepServer() {
  bool moved = false;
  if (server_side_ == ServerSide::kConnected && parsed_ < from_server_.size()) {
    new_runs_.clear();
    const std::size_t n = tracker_->OnServerBytes(from_server_.data().subspan(parsed_), new_runs_);
    parsed_ += n;
    CountAnswers(new_runs_);
    runs_.append(new_runs_.begin(), new_runs_.end());
    moved = n > 0;
  }
  if (server_side_ == ServerSide::kConnected && parsed_ < from_server_.size() &&
      tracker_->outstanding() == 0 && !tracker_->tunnel() && !tracker_->body_partial() &&
      !forward_ && !upstream_writing_) {
    DropUnasked();
    moved = true;
  }
  if (moved && waiting_grant_) {
    // More arrived behind the run that waits: the grant to come may cover it too.
    Path path;
    std::uint64_t want = 0;
    Reresolve(path, want);
    core_->limiter().Rewant(*this, path, want);
  }
  if (upstream_eof_ && server_side_ == ServerSide::kConnected && !upstream_reading_ &&
      !upstream_writing_ && RetryFresh()) {  // hook: the upstream pool
    moved = true;
  }
  if (upstream_eof_ && server_side_ == ServerSide::kConnected && !upstream_reading_) {
    new_runs_.clear();
    // What the runs leave out (a head cut short) is dropped: it ends the buffer, no run covers
    // it, so no write reaches it.
    tracker_->OnServerEnd(from_server_.data().subspan(parsed_), new_runs_);
    parsed_ = from_server_.size();
    runs_.append(new_runs_.begin(), new_runs_.end());
    server_side_ = ServerSide::kEnded;
    moved = true;
  }
  if (!client_writing_ && !waiting_grant_ && !runs_.empty() && ending_ == Ending::kOpen) {
    SendNext();
  }
  ReadUpstream();
  return moved;
}

// Bytes past the end of every response owed (more than a Content-Length said, a body to a HEAD):
// the server frames its responses otherwise than we do, and whatever it means by them belongs to
// no request of this client. Passed on, they would be taken for the answer to its next one; so
// they go, and so does the connection, as nginx closes one that sent more than it should.
void Connection::DropUnasked() {
  from_server_.Truncate(parsed_);
  ++upstream_epoch_;  // the read under way ends without effect
  upstream_reading_ = false;
  upstream_eof_ = false;
  upstream_shut_ = false;
  upstream_.Close();
  server_side_ = ServerSide::kNone;
}

void Connection::CountAnswers(const std::vector<OutRun>& runs) {
  for (const OutRun& run : runs) {
    if (!run.header || run.tag->status == 0 || run.tag.get() == counted_) continue;
    counted_ = run.tag.get();
    core_->events().CountAnswer(run.tag->status, false);
  }
}

void Connection::ReadUpstream() {
  if (server_side_ != ServerSide::kConnected || upstream_reading_ || upstream_eof_ ||
      ending_ != Ending::kOpen) {
    return;
  }
  const auto space = from_server_.Prepare(!client_writing_, runs_.empty());
  if (space.empty()) return;
  upstream_reading_ = true;
  upstream_.ReadSome(
      space.data(), space.size(),
      [self = shared_from_this(), epoch = upstream_epoch_](const error_code& ec, std::size_t n) {
        if (epoch != self->upstream_epoch_) return;  // hook: parked meanwhile
        self->upstream_reading_ = false;
        if (self->ending_ == Ending::kClosed) return;
        if (n > 0) {
          self->upstream_reused_ = false;  // it answers: no retry
          self->retry_bytes_ = std::string();
          self->from_server_.Commit(n);
          self->starts_.upstream = self->starts_.tunnel = std::chrono::steady_clock::now();
        }
        if (ec) self->upstream_eof_ = true;
        self->Pump();
      });
}

void Connection::SendNext() {
  Path path;
  std::uint64_t want = 0;
  Reresolve(path, want);
  unsent_.Follow(client_.native_handle(), !path.empty());
  const std::uint64_t granted = core_->limiter().Request(*this, path, want);
  if (granted == 0) {
    waiting_grant_ = true;
    core_->WantTicks();
    return;
  }
  WriteClient(granted, true);
}

// A grant of all the buffer held means the buffer, not the limit, held the flow back.
void Connection::NoteGrant(std::uint64_t granted) {
  if (granted >= from_server_.size()) from_server_.WantMore();
}

// The next write: the first run, and the runs after it that go the same way (a head and its body,
// several small responses), so that they leave in one system call.
void Connection::Reresolve(Path& path, std::uint64_t& want) {
  constexpr std::size_t kMostRuns = 64;
  const auto resolve = [this](OutRun& run) {
    return core_->policy().Resolve(*run.tag, run.header, run.body_offset, run.length,
                                   lease_.bucket());
  };
  const auto first = resolve(runs_.front());
  path = first.path;
  want = first.length;
  write_site_ = first.site;
  if (first.length < runs_.front().length) return;
  for (std::size_t i = 1; i < runs_.size() && i < kMostRuns; ++i) {
    const auto next = resolve(runs_[i]);
    if (next.site != write_site_ || !SamePath(next.path, path)) break;
    want += next.length;
    if (next.length < runs_[i].length) break;
  }
}

void Connection::Granted(std::uint64_t bytes) {
  waiting_grant_ = false;
  if (ending_ == Ending::kClosed) return;
  WriteClient(bytes, false);  // inside the limiter's round, which must not be entered again
}

void Connection::WriteClient(std::uint64_t bytes, bool may_finish_now) {
  NoteGrant(bytes);
  client_writing_ = true;
  starts_.write = std::chrono::steady_clock::now();
  const std::uint8_t* data = from_server_.data().data();
  std::size_t sent = 0;
  if (may_finish_now) {
    const asio::const_buffer all(data, bytes);
    sent = client_.SendNow({&all, 1});
    if (sent == bytes) {
      client_writing_ = false;
      ClientWritten(bytes);
      return;
    }
  }
  client_.WriteAll({asio::buffer(data + sent, bytes - sent)},
                   [self = shared_from_this(), bytes](const error_code& ec, std::size_t) {
                     self->client_writing_ = false;
                     if (self->ending_ == Ending::kClosed) return;
                     if (ec) {
                       self->Close();
                       return;
                     }
                     self->ClientWritten(bytes);
                   });
}

void Connection::ClientWritten(std::uint64_t bytes) {
  core_->meter().CountOut(write_site_, bytes);
  from_server_.Consume(bytes);
  parsed_ -= bytes;
  for (std::uint64_t left = bytes; left > 0;) {
    OutRun& run = runs_.front();
    const std::uint64_t taken = std::min(left, run.length);
    run.length -= taken;
    if (!run.header) run.body_offset += taken;
    if (run.length == 0) runs_.pop_front();
    left -= taken;
  }
  Pump();
}

// ---- endings ----

void Connection::CheckEnd() {
  if (ending_ != Ending::kOpen) return;
  const bool delivered = Delivered();
  const bool tunnel = tracker_->tunnel();
  const std::size_t outstanding = tracker_->outstanding();
  const bool answering = tracker_->answering();
  if (server_side_ == ServerSide::kFailed) {
    // Nothing to say inside a tunnel; an HTTP client learns why.
    if (!delivered) return;
    if (tunnel) {
      Close();
    } else {
      SendLocal(502);
    }
    return;
  }
  if (const int rejection = tracker_->rejection(); rejection != 0 && delivered) {
    if (!tracker_->broken()) {
      // Refused before it went on: answered in its turn, after the responses before it.
      if (outstanding == 0 || server_side_ == ServerSide::kEnded) {
        SendLocal(rejection);
        return;
      }
    } else if (outstanding == 1 && !answering) {
      // Its head went on but its body cannot be framed: the server must not see the rest.
      SendLocal(rejection);
      return;
    }
  }
  if (server_side_ == ServerSide::kEnded && delivered) {
    if (!tunnel && outstanding > 0 && !answering && !tracker_->closing()) {
      // The server closed before its response began: the client is owed a word.
      core_->events().Count(UpstreamFailure::kClosedWithoutResponse);
      SendLocal(502);
      return;
    }
    if (!tunnel && answering) core_->events().Count(UpstreamFailure::kReset);
    EndGracefully();
    return;
  }
  if (tracker_->closing() && !tunnel && outstanding == 0 && delivered && !forward_ &&
      !tracker_->body_partial()) {
    // The exchange that said it was the last is over: we close, as the server would.
    EndGracefully();
    return;
  }
  if (client_side_ == ClientSide::kHungUp && !forward_ && !tunnel) {
    // A client that hung up with a request unfinished, or while its response is awaited, is
    // gone: the server's work for it ends now. One whose response is under way still gets it.
    if (tracker_->head_partial() || tracker_->body_partial() ||
        (delivered && (outstanding == 0 || !answering))) {
      Close();
    }
  }
}

void Connection::SendLocal(int status) {
  ending_ = Ending::kAnswering;
  core_->events().CountAnswer(status, true);
  upstream_.Close();
  const std::string reason = ReasonOf(status);
  const std::string body = std::to_string(status) + " " + reason + "\n";
  local_text_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
  client_writing_ = true;
  starts_.write = std::chrono::steady_clock::now();
  client_.WriteAll({asio::buffer(local_text_)},
                   [self = shared_from_this()](const error_code& ec, std::size_t n) {
                     self->client_writing_ = false;
                     if (self->ending_ == Ending::kClosed) return;
                     self->core_->meter().CountOut(-1, n);
                     if (ec) {
                       self->Close();
                     } else {
                       self->EndGracefully();
                     }
                   });
  UpdateDeadline();
}

// Shuts our sending side and reads until the client closes too, so that the kernel does not
// answer its unread bytes with a reset that could destroy the last response in flight.
void Connection::EndGracefully() {
  if (ending_ == Ending::kLingering || ending_ == Ending::kClosed) return;
  ending_ = Ending::kLingering;
  upstream_.Close();
  client_.ShutdownSend();
  starts_.linger = std::chrono::steady_clock::now();
  if (client_side_ == ClientSide::kHungUp) {
    Close();
    return;
  }
  ReadClient();
  UpdateDeadline();
}

// ---- deadlines ----

ConnectionState Connection::State() const {
  const ExchangeTracker& t = *tracker_;
  ConnectionState s;
  s.ending = ending_;
  s.delivered = Delivered();
  s.writing = client_writing_;
  s.reading_upstream = upstream_reading_;
  s.reading_client = client_reading_;
  if (t.tunnel()) {
    s.in = Inbound::kTunnel;
  } else if (client_side_ != ClientSide::kReading) {
    s.in = Inbound::kStopped;
  } else if (t.body_partial()) {
    s.in = Inbound::kBody;
  } else if (t.hello_partial()) {
    s.in = Inbound::kPartHello;
  } else if (t.head_partial()) {
    s.in = Inbound::kPartHead;
  } else {
    s.in = t.started() ? Inbound::kBetween : Inbound::kNew;
  }
  const std::size_t outstanding = t.outstanding();
  s.earlier_outstanding = outstanding > (t.body_partial() ? 1u : 0u);
  if (server_side_ == ServerSide::kConnecting) {
    s.out = Outbound::kConnecting;
  } else if (server_side_ == ServerSide::kEnded || server_side_ == ServerSide::kFailed) {
    s.out = Outbound::kEnded;
  } else if (t.tunnel()) {
    s.out = Outbound::kTunnel;
  } else if (outstanding == 0) {
    s.out = Outbound::kNone;
  } else {
    s.out = t.answering() ? Outbound::kFlowing : Outbound::kAwaiting;
  }
  return s;
}

void Connection::FollowSettings() {
  if (ending_ == Ending::kClosed || core_->settings_version() == timeouts_of_) return;
  UpdateDeadline();
}

void Connection::UpdateDeadline() {
  if (core_->settings_version() != timeouts_of_) {
    timeouts_of_ = core_->settings_version();
    timeouts_ = TimeoutsOf(*timeouts_of_);
  }
  const auto now = std::chrono::steady_clock::now();
  const ConnectionState state = State();
  // A head's time runs from the connection's start or from its first byte after a quiet spell.
  const auto heading = [](Inbound in) {
    return in == Inbound::kNew || in == Inbound::kPartHead || in == Inbound::kPartHello;
  };
  if (heading(state.in) && !heading(last_in_)) starts_.head = now;
  // A body's time runs from its head, and again whenever the server has let it move on.
  if (state.in == Inbound::kBody && (last_in_ != Inbound::kBody || !was_reading_client_) &&
      state.reading_client) {
    starts_.body = now;
  }
  was_reading_client_ = state.reading_client;
  last_in_ = state.in;
  const bool quiet =
      state.in == Inbound::kBetween && state.out == Outbound::kNone && state.delivered;
  if (quiet && !was_quiet_) starts_.idle = now;
  was_quiet_ = quiet;
  due_ = NextDue(state, starts_, timeouts_);
  ArmTimer(due_.at);
}

void Connection::ArmTimer(SteadyTime at) {
  if (at == SteadyTime::max() || armed_for_ <= at) return;
  armed_for_ = at;
  timer_.Set(at, [self = shared_from_this()] { self->OnTimer(); });
}

void Connection::OnTimer() {
  if (ending_ == Ending::kClosed) return;
  armed_for_ = SteadyTime::max();
  if (due_.at == SteadyTime::max()) return;
  if (std::chrono::steady_clock::now() < due_.at) {
    ArmTimer(due_.at);
    return;
  }
  Expire();
}

void Connection::Expire() {
  const Due due = due_;
  due_ = Due{};
  if (due.cause) core_->events().Count(*due.cause);
  switch (due.action) {
    case Expiry::kNone:
      return;
    case Expiry::kClose:
      Close();
      return;
    case Expiry::kEndGracefully:
      EndGracefully();
      return;
    case Expiry::kConnectFailed:
      FailUpstream(UpstreamFailure::kConnectTimeout);
      Pump();
      return;
    case Expiry::kAnswer408:
      SendLocal(408);
      return;
    case Expiry::kAnswer504:
      SendLocal(504);
      return;
  }
}

}  // namespace quenlarbix::shaping
