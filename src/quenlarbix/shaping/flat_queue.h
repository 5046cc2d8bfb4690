// A first-in first-out queue over one vector: items leave from an index at the front, and the
// storage is reused from the start once the queue runs empty. Unlike std::deque (whose empty
// instance already holds a map and a 512-byte node), an empty queue that never held anything
// costs no memory, and Release gives back what an idle connection's queues held.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quenlarbix::shaping {

template <class T>
class FlatQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }

  void push_back(T item) { items_.push_back(std::move(item)); }
  template <class It>
  void append(It first, It last) {
    items_.insert(items_.end(), first, last);
  }
  void pop_front() {
    items_[head_] = T();  // what it holds (a shared tag, a host name) goes now, not at reuse
    if (++head_ == items_.size()) clear();
  }
  // Keeps the storage for the next items.
  void clear() {
    items_.clear();
    head_ = 0;
  }
  // Gives the storage back when nothing is held.
  void Release() {
    if (!empty()) return;
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace quenlarbix::shaping
