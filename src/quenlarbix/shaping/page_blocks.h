// Page-sized, page-aligned blocks for the connections' first buffers. A buffer that an idle
// connection gives back has its page returned to the system at once (the block itself is kept for
// the next buffer), so that thousands of idle keep-alive clients cost their bookkeeping only:
// memory freed to malloc would stay resident between the live objects around it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlarbix::shaping {

class PageBlocks {
 public:
  static constexpr std::size_t kSize = 4096;

  // False where pages are not kSize: the buffers then come from the heap as any other.
  static bool usable();
  static std::uint8_t* Take();
  // With `drop`, the block's page goes back to the system; its contents are lost.
  static void Give(std::uint8_t* block, bool drop);
};

}  // namespace quenlarbix::shaping
