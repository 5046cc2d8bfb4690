#include "quenlarbix/cluster/redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <charconv>

namespace quenlarbix::cluster {

namespace asio = boost::asio;
using boost::system::error_code;

std::optional<RedisAddress> ParseRedisAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  return RedisAddress{std::string(host), static_cast<std::uint16_t>(port)};
}

// hiredis says when it wants to read or write; one wait of each kind is under way at most, and
// a wait that completes after hiredis lost interest (or freed its context) does nothing.
struct RedisLink::Watch : std::enable_shared_from_this<RedisLink::Watch> {
  Watch(asio::io_context& io, int fd) : descriptor(io, fd) {}

  static Watch& Of(void* privdata) { return *static_cast<Watch*>(privdata); }

  void Arm(bool write) {
    bool& busy = write ? writing : reading;
    const bool wanted = write ? want_write : want_read;
    if (busy || !wanted || !alive) return;
    busy = true;
    descriptor.async_wait(
        write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), write](const error_code& ec) {
          (write ? self->writing : self->reading) = false;
          if (ec || !self->alive || !(write ? self->want_write : self->want_read)) return;
          // Either call may end in hiredis freeing the context, which clears `alive`.
          if (write) {
            redisAsyncHandleWrite(self->context);
          } else {
            redisAsyncHandleRead(self->context);
          }
          self->Arm(write);
        });
  }

  static void AddRead(void* p) {
    Of(p).want_read = true;
    Of(p).Arm(false);
  }
  static void DelRead(void* p) { Of(p).want_read = false; }
  static void AddWrite(void* p) {
    Of(p).want_write = true;
    Of(p).Arm(true);
  }
  static void DelWrite(void* p) { Of(p).want_write = false; }
  static void Cleanup(void* p) {
    Watch& w = Of(p);
    w.alive = false;
    w.want_read = w.want_write = false;
    error_code ignored;
    w.descriptor.cancel(ignored);
    // The descriptor is hiredis's; it closes it itself.
    w.descriptor.release();
  }

  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context = nullptr;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;
  bool writing = false;
  bool alive = true;
};

RedisLink::RedisLink(asio::io_context& io, Options options, StateChange on_change)
    : io_(io),
      options_(std::move(options)),
      on_change_(std::move(on_change)),
      resolver_(io),
      deadline_(io),
      retry_(io) {}

RedisLink::~RedisLink() {
  stopped_ = true;
  closing_ = true;
  *alive_ = false;
  resolver_.cancel();
  deadline_.cancel();
  retry_.cancel();
  pending_.clear();
  if (ac_ != nullptr) {
    redisAsyncContext* ac = ac_;
    ac_ = nullptr;
    redisAsyncFree(ac);
  }
  EndBridge();
}

void RedisLink::Start() { Resolve(); }

void RedisLink::Resolve() {
  if (stopped_) return;
  resolver_.async_resolve(
      options_.address.host, std::to_string(options_.address.port),
      [this, alive = alive_](const error_code& ec, const asio::ip::tcp::resolver::results_type& r) {
        if (!*alive) return;
        if (ec || r.empty()) {
          Down("cannot resolve " + options_.address.host + ": " +
               (ec ? ec.message() : std::string("no address")));
          Retry();
          return;
        }
        Connect(r.begin()->endpoint());
      });
}

void RedisLink::Connect(const asio::ip::tcp::endpoint& endpoint) {
  drop_reason_.clear();
  // The connect has a deadline too (a host that drops packets would keep it pending); over TLS it
  // covers the handshake.
  const std::uint64_t attempt = ++attempt_;
  deadline_.expires_after(options_.timeout);
  deadline_.async_wait([this, alive = alive_, attempt](const error_code& ec) {
    if (ec || !*alive || up_ || attempt_ != attempt) return;
    const std::string within = " within " + std::to_string(options_.timeout.count()) + " ms";
    if (ac_ != nullptr) return Drop("no connection" + within);
    // A plain Redis takes the handshake for a command line and waits for its end.
    Down("no TLS handshake" + within + " (is it a TLS port?)");
    Retry();
  });
  if (!options_.tls.on()) {
    Attach(redisAsyncConnect(endpoint.address().to_string().c_str(), endpoint.port()));
    return;
  }
  // hiredis gets the session only once Redis has shown the right certificate: nothing it sends,
  // the password first, can reach anybody else.
  bridge_ = TlsBridge::Open(
      io_, options_.tls, endpoint,
      [this, alive = alive_, attempt](const std::string& path, const std::string& why) {
        if (!*alive || attempt_ != attempt) return;
        if (path.empty()) {
          Down(why);
          Retry();
          return;
        }
        Attach(redisAsyncConnectUnix(path.c_str()));
      });
}

void RedisLink::Attach(redisAsyncContext* ac) {
  ac_ = ac;
  if (ac_ == nullptr || ac_->err != 0) {
    const std::string why = ac_ == nullptr ? "out of memory" : ac_->errstr;
    if (ac_ != nullptr) redisAsyncFree(ac_);
    ac_ = nullptr;
    Down(why);
    Retry();
    return;
  }
  ac_->data = this;
  watch_ = std::make_shared<Watch>(io_, ac_->c.fd);
  watch_->context = ac_;
  ac_->ev.data = watch_.get();
  ac_->ev.addRead = &Watch::AddRead;
  ac_->ev.delRead = &Watch::DelRead;
  ac_->ev.addWrite = &Watch::AddWrite;
  ac_->ev.delWrite = &Watch::DelWrite;
  ac_->ev.cleanup = &Watch::Cleanup;
  // Setting the connect callback asks for the first write readiness: the hooks must be in place.
  redisAsyncSetConnectCallback(ac_, &RedisLink::OnConnect);
  redisAsyncSetDisconnectCallback(ac_, &RedisLink::OnDisconnect);
}

void RedisLink::OnConnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (self->closing_) return;
  if (status != REDIS_OK) {
    // hiredis frees the context once this returns.
    self->ac_ = nullptr;
    self->Down(ac->errstr);
    self->Retry();
    return;
  }
  self->up_ = true;
  self->deadline_.cancel();
  if (!self->options_.password.empty()) {
    self->Send({"AUTH", self->options_.password},
               [self, alive = self->alive_](const redisReply* r) {
                 if (!*alive || r == nullptr || r->type != REDIS_REPLY_ERROR) return;
                 const std::string why = std::string("Redis refused the password: ") + r->str;
                 // A context may not be freed from inside its own callback.
                 asio::post(self->io_, [self, alive, why] {
                   if (*alive) self->Drop(why);
                 });
               });
  }
  self->on_change_(true, {});
}

void RedisLink::OnDisconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (self->closing_) return;
  self->ac_ = nullptr;
  std::string why = self->drop_reason_;
  if (why.empty()) why = status == REDIS_OK ? "Redis closed the connection" : ac->errstr;
  self->Down(why);
  self->Retry();
}

void RedisLink::OnReply(redisAsyncContext* ac, void* reply, void*) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (self->closing_ || self->pending_.empty()) return;
  Done done = std::move(self->pending_.front());
  self->pending_.pop_front();
  if (self->pending_.empty()) {
    self->deadline_.cancel();
  } else {
    self->ArmDeadline();
  }
  if (done) done(static_cast<const redisReply*>(reply));
}

bool RedisLink::Send(const std::vector<std::string>& args, Done done) {
  if (!up_ || ac_ == nullptr || args.empty()) return false;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAsyncCommandArgv(ac_, &RedisLink::OnReply, nullptr, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    return false;
  }
  pending_.push_back(std::move(done));
  if (pending_.size() == 1) ArmDeadline();
  return true;
}

void RedisLink::SendLast(const std::vector<std::string>& args) {
  if (!Send(args, nullptr)) return;
  // The socket is non-blocking: what does not fit now is lost with the connection.
  redisAsyncHandleWrite(ac_);
}

void RedisLink::ArmDeadline() {
  deadline_.expires_after(options_.timeout);
  deadline_.async_wait([this, alive = alive_](const error_code& ec) {
    if (ec || !*alive || pending_.empty()) return;
    Drop("no answer within " + std::to_string(options_.timeout.count()) + " ms");
  });
}

void RedisLink::Drop(const std::string& why) {
  if (ac_ == nullptr) return;
  drop_reason_ = why;
  up_ = false;
  redisAsyncContext* ac = ac_;
  // Fails what is pending, then calls OnDisconnect when the connection was up.
  redisAsyncFree(ac);
  if (ac_ == ac) {
    ac_ = nullptr;
    Down(why);
    Retry();
  }
}

void RedisLink::Down(const std::string& why) {
  up_ = false;
  deadline_.cancel();
  EndBridge();
  on_change_(false, why);
}

void RedisLink::EndBridge() {
  if (bridge_ == nullptr) return;
  // Whatever hiredis wrote before it closed its end still goes out, the last word of a stop too.
  bridge_->Finish(options_.timeout);
  bridge_.reset();
}

void RedisLink::Retry() {
  if (stopped_) return;
  retry_.expires_after(options_.retry);
  retry_.async_wait([this, alive = alive_](const error_code& ec) {
    if (!ec && *alive) Resolve();
  });
}

}  // namespace quenlarbix::cluster
