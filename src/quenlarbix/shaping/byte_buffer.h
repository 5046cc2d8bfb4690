// A connection's buffer for one direction: bytes arrive at the tail and leave from the head. It
// starts small and grows on demand up to its bound, so that idle connections stay cheap and a slow
// reader never makes it grow past the bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "quenlarbix/shaping/page_blocks.h"

namespace quenlarbix::shaping {

// The first, page-sized buffers come from page blocks, the larger ones from the heap.
struct ByteBufferDeleter {
  bool paged = false;
  void operator()(std::uint8_t* p) const {
    if (paged) {
      PageBlocks::Give(p, false);
    } else {
      delete[] p;
    }
  }
};

class ByteBuffer {
 public:
  ByteBuffer(std::size_t initial, std::size_t bound)
      : initial_(std::min(initial, bound)), bound_(bound) {}

  std::span<const std::uint8_t> data() const { return {storage_.get() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  std::size_t capacity() const { return capacity_; }

  // Free space at the tail, at most the bound in all. With `may_move` false (an operation still
  // refers to the bytes) the held bytes stay where they are and only the space already free is
  // offered. `need_room` says the held bytes cannot leave before more arrive (an incomplete
  // head): then space is made whatever it costs; otherwise a full buffer may just wait.
  std::span<std::uint8_t> Prepare(bool may_move, bool need_room = true) {
    if (may_move) {
      if (head_ == tail_) head_ = tail_ = 0;
      // A read into an empty buffer that filled it says the peer outruns us: take larger bites.
      // (A slow reader's buffer is never empty when read into, so it stays small.)
      if (grow_ && capacity_ < bound_) Resize(std::min(bound_, capacity_ * 2));
      grow_ = false;
      if (tail_ == capacity_) {
        // Moving the held bytes pays only for a good piece of space; a slow reader frees a few
        // bytes at a time, and each of those would otherwise cost a move of the whole buffer.
        if (head_ > 0 && (head_ >= capacity_ / 4 || need_room)) {
          std::memmove(storage_.get(), storage_.get() + head_, tail_ - head_);
          tail_ -= head_;
          head_ = 0;
        } else if (need_room && capacity_ < bound_) {
          Resize(capacity_ == 0 ? initial_ : std::min(bound_, capacity_ * 2));
        }
      }
    }
    read_from_empty_ = head_ == tail_;
    return {storage_.get() + tail_, capacity_ - tail_};
  }
  void Commit(std::size_t n) {
    tail_ += std::min(n, capacity_ - tail_);
    grow_ = grow_ || (read_from_empty_ && tail_ == capacity_);
  }
  // The reader took all the buffer held in one go and could have taken more: the next Prepare
  // that may move grows the buffer.
  void WantMore() {
    if (capacity_ > 0 && tail_ - head_ == capacity_) grow_ = true;
  }
  // Never moves the held bytes: a read may still be filling the tail.
  void Consume(std::size_t n) { head_ += std::min(n, tail_ - head_); }
  // Keeps the first `n` bytes only.
  void Truncate(std::size_t n) { tail_ = head_ + std::min(n, tail_ - head_); }
  // Gives the storage back (a page block's page to the system) when nothing is held; the next
  // Prepare that needs room takes a fresh one. Only while no read fills the buffer.
  void Release() {
    if (head_ != tail_ || !storage_) return;
    std::uint8_t* block = storage_.release();
    if (storage_.get_deleter().paged) {
      PageBlocks::Give(block, true);
    } else {
      delete[] block;
    }
    capacity_ = head_ = tail_ = 0;
    grow_ = false;
  }

 private:
  void Resize(std::size_t capacity) {
    const bool paged = capacity == PageBlocks::kSize && PageBlocks::usable();
    Storage storage(paged ? PageBlocks::Take() : new std::uint8_t[capacity], ByteBufferDeleter{paged});
    if (tail_ > head_) std::memcpy(storage.get(), storage_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
    storage_ = std::move(storage);
    capacity_ = capacity;
  }

  std::size_t initial_;
  std::size_t bound_;
  using Storage = std::unique_ptr<std::uint8_t[], ByteBufferDeleter>;
  Storage storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool read_from_empty_ = false;
  bool grow_ = false;
};

}  // namespace quenlarbix::shaping
