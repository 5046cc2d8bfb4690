#include "quenlarbix/shaping/page_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <vector>

namespace quenlarbix::shaping {

namespace {

// Each event loop keeps its own: no lock, and a block goes back to the loop that took it (a
// connection lives on one loop).
// The slabs are never unmapped: a block that is not in use has no page of its own.
thread_local std::vector<std::uint8_t*> free_blocks;

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define QUENLARBIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENLARBIX_ASAN 1
#endif
#endif

bool PageBlocks::usable() {
#ifdef QUENLARBIX_ASAN
  // The sanitizer watches the bounds of heap blocks only: its builds keep the buffers there.
  return false;
#else
  static const bool usable = sysconf(_SC_PAGESIZE) == static_cast<long>(kSize);
  return usable;
#endif
}

std::uint8_t* PageBlocks::Take() {
  if (!free_blocks.empty()) {
    std::uint8_t* block = free_blocks.back();
    free_blocks.pop_back();
    return block;
  }
  // Mapped a slab at a time: no heap padding for the alignment, and untouched pages cost nothing.
  constexpr std::size_t kSlab = 64;
  void* slab =
      mmap(nullptr, kSize * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (slab == MAP_FAILED) throw std::bad_alloc();
  auto* blocks = static_cast<std::uint8_t*>(slab);
  for (std::size_t i = kSlab - 1; i > 0; --i) free_blocks.push_back(blocks + i * kSize);
  return blocks;
}

void PageBlocks::Give(std::uint8_t* block, bool drop) {
  if (drop) madvise(block, kSize, MADV_DONTNEED);
  free_blocks.push_back(block);
}

}  // namespace quenlarbix::shaping
