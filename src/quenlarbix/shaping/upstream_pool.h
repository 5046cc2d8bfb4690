// Idle connections to the Web server, kept for the next request of any client, as haproxy's
// http-reuse and nginx's upstream keepalive do: a keep-alive client between requests then holds
// no connection of its own to the server, and a request finds one already open.
//
// Each pooled connection waits to be readable: the server may send nothing on an idle
// connection, so readiness means it closed (or is misbehaving), and the connection leaves the pool
// at once. Taking one checks again, without blocking, so that a close that has arrived but not
// been seen yet never hands out a dead connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "quenlarbix/shaping/loop_socket.h"

namespace quenlarbix::shaping {

class UpstreamPool {
 public:
  // `per_server` connections at most for each Web server address (0 keeps none), each for at most
  // `idle_timeout`.
  UpstreamPool(std::size_t per_server, std::chrono::milliseconds idle_timeout);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The most recently parked open connection to `server`, or nothing.
  std::optional<LoopSocket> Take(const std::string& server);
  // Keeps `socket` for `server` (its bytes so far all answered); closes it when the pool is full.
  void Give(const std::string& server, LoopSocket socket);
  // Closes the connections idle for longer than the timeout; called about once a second.
  void Expire();
  // Closes every pooled connection.
  void Clear();
  // New bounds, from a reload: the connections past the new count go, the oldest first.
  void Reconfigure(std::size_t per_server, std::chrono::milliseconds idle_timeout);

  std::size_t size() const { return size_; }
  std::uint64_t reused() const { return reused_; }

 private:
  struct Idle {
    LoopSocket socket;
    std::chrono::steady_clock::time_point since;
    std::uint64_t id;
  };
  using List = std::list<Idle>;  // oldest first
  void Watch(const std::string& server, Idle& idle);
  void Drop(const std::string& server, std::uint64_t id);

  std::size_t per_server_;
  std::chrono::milliseconds idle_timeout_;
  std::unordered_map<std::string, List> servers_;
  std::size_t size_ = 0;
  std::uint64_t next_id_ = 0;
  std::uint64_t reused_ = 0;
  // Outlives the pool in the watchers' handlers, which must not touch a pool that is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quenlarbix::shaping
