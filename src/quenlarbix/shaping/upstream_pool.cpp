/*
 * Parks idle connections in one list per server address, the newest at the back. Requests take
 * from the back, while expiry and lower bounds close from the front. A watcher on each parked
 * socket drops its entry once the socket turns readable. Each removal keeps size_ in step and
 * erases a list it leaves empty.
 */
#include "quenlarbix/shaping/upstream_pool.h"

#include <algorithm>
#include <utility>

namespace quenlarbix::shaping {

namespace asio = boost::asio;

UpstreamPool::UpstreamPool(std::size_t per_server, std::chrono::milliseconds idle_timeout)
    : per_server_(per_server), idle_timeout_(idle_timeout) {}

// The flag falls before the sockets close, so a handler that still runs later returns before it
// touches a member.
UpstreamPool::~UpstreamPool() {
  *alive_ = false;
  Clear();
}

std::optional<LoopSocket> UpstreamPool::Take(const std::string& server) {
  const auto found = servers_.find(server);
  if (found == servers_.end()) return std::nullopt;
  List& list = found->second;
  // A socket with something to read is closed and the next older one tried, so one call may empty
  // the list.
  while (!list.empty()) {
    LoopSocket socket = std::move(list.back().socket);
    list.pop_back();
    --size_;
    socket.Cancel();  // its watcher ends without touching it
    if (socket.NothingToRead()) {
      ++reused_;
      if (list.empty()) servers_.erase(found);
      return socket;
    }
    socket.Close();
  }
  servers_.erase(found);
  return std::nullopt;
}

void UpstreamPool::Give(const std::string& server, LoopSocket socket) {
  // A bound of 0 must be refused here: an empty list would pass the size test below, and it has no
  // front to close.
  if (per_server_ == 0 || !socket.is_open() || !socket.NothingToRead()) {
    socket.Close();
    return;
  }
  List& list = servers_[server];
  if (list.size() >= per_server_) {
    // The oldest goes: the newest has the longest to live before the server's own timeout.
    list.front().socket.Close();
    list.pop_front();
    --size_;
  }
  list.push_back(Idle{std::move(socket), std::chrono::steady_clock::now(), ++next_id_});
  ++size_;
  Watch(server, list.back());
}

// The handler keeps the id and a copy of the address, not the entry, which may be gone when it
// runs; Drop then finds no match.
void UpstreamPool::Watch(const std::string& server, Idle& idle) {
  idle.socket.WaitReadable(
      [this, alive = alive_, server, id = idle.id](const boost::system::error_code& ec) {
        // Cancelled: taken, replaced or the pool is closing.
        if (!*alive || ec == asio::error::operation_aborted) return;
        Drop(server, id);
      });
}

void UpstreamPool::Drop(const std::string& server, std::uint64_t id) {
  const auto found = servers_.find(server);
  if (found == servers_.end()) return;
  List& list = found->second;
  const auto it =
      std::find_if(list.begin(), list.end(), [id](const Idle& idle) { return idle.id == id; });
  if (it == list.end()) return;
  it->socket.Close();
  list.erase(it);
  --size_;
  if (list.empty()) servers_.erase(found);
}

void UpstreamPool::Expire() {
  const auto oldest = std::chrono::steady_clock::now() - idle_timeout_;
  for (auto it = servers_.begin(); it != servers_.end();) {
    List& list = it->second;
    // Entries stand in the order they were parked, so the first one young enough ends the search.
    while (!list.empty() && list.front().since <= oldest) {
      list.front().socket.Close();
      list.pop_front();
      --size_;
    }
    it = list.empty() ? servers_.erase(it) : std::next(it);
  }
}

void UpstreamPool::Reconfigure(std::size_t per_server, std::chrono::milliseconds idle_timeout) {
  per_server_ = per_server;
  idle_timeout_ = idle_timeout;
  for (auto it = servers_.begin(); it != servers_.end();) {
    List& list = it->second;
    while (list.size() > per_server_) {
      list.front().socket.Close();
      list.pop_front();
      --size_;
    }
    it = list.empty() ? servers_.erase(it) : std::next(it);
  }
  Expire();
}

void UpstreamPool::Clear() {
  for (auto& [server, list] : servers_) {
    for (Idle& idle : list) {
      idle.socket.Close();
    }
  }
  servers_.clear();
  size_ = 0;
}

}  // namespace quenlarbix::shaping
