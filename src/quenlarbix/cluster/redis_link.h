// One connection to Redis through hiredis's asynchronous API, driven by the service's own event
// loop: hiredis asks for read and write readiness through its event hooks, and an asio
// descriptor waits for it. Nothing here blocks: the host name is resolved by asio's resolver,
// the connection is made non-blocking, and every command has a deadline after which the
// connection is dropped and made again. Over TLS, hiredis reaches Redis through a TlsBridge.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenlarbix/cluster/tls_bridge.h"

struct redisAsyncContext;
struct redisReply;

namespace quenlarbix::cluster {

struct RedisAddress {
  std::string host;
  std::uint16_t port = 0;
};
// "host:port" or "[IPv6 address]:port"; nullopt when it is neither.
std::optional<RedisAddress> ParseRedisAddress(std::string_view text);

class RedisLink {
 public:
  struct Options {
    RedisAddress address;
    std::string password;  // empty: no AUTH
    std::chrono::milliseconds timeout{500};
    std::chrono::milliseconds retry{250};
    RedisTls tls;  // off: plain TCP
  };
  // Null when the command failed: the connection went, or the deadline passed.
  using Done = std::function<void(const redisReply* reply)>;
  // Called when the link comes up (`why` empty) or goes down (`why` says why).
  using StateChange = std::function<void(bool up, const std::string& why)>;

  RedisLink(boost::asio::io_context& io, Options options, StateChange on_change);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void Start();
  bool up() const { return up_; }
  std::size_t pending() const { return pending_.size(); }
  // False (and `done` is not called) when the link is not up.
  bool Send(const std::vector<std::string>& args, Done done);
  // Writes a command now, if the socket takes it, and never waits for its answer: the last word
  // of an instance that is going away.
  void SendLast(const std::vector<std::string>& args);

  struct Watch;  // the descriptor that hiredis's hooks drive

 private:
  void Resolve();
  void Connect(const boost::asio::ip::tcp::endpoint& endpoint);
  void Attach(redisAsyncContext* ac);
  void Drop(const std::string& why);
  void Down(const std::string& why);
  void Retry();
  void EndBridge();
  void ArmDeadline();
  static void OnConnect(const redisAsyncContext* ac, int status);
  static void OnDisconnect(const redisAsyncContext* ac, int status);
  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);

  boost::asio::io_context& io_;
  Options options_;
  StateChange on_change_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer retry_;
  redisAsyncContext* ac_ = nullptr;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<TlsBridge> bridge_;  // of the connection being made or in use, over TLS
  std::uint64_t attempt_ = 0;
  std::deque<Done> pending_;
  std::string drop_reason_;
  bool up_ = false;
  bool closing_ = false;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quenlarbix::cluster
