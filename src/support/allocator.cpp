#include "support/allocator.hpp"

#include <malloc.h>

#include <cstdlib>

namespace velora {

namespace {

// Blocks of this size and more come straight from the system, and go back
// to it when freed.
constexpr int MMAP_THRESHOLD = 128 * 1024;
// A free top above this goes back whenever a large block is freed.
constexpr int TRIM_THRESHOLD = 32 * 1024;
// A free that leaves a free stretch at least this large makes the allocator
// look at its arena's top (its consolidation threshold); below the mmap
// threshold, so that the block comes from the arena.
constexpr std::size_t LARGE_FREE = 64 * 1024;

}  // namespace

void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  ::mallopt(M_TOP_PAD, 0);
}

void release_arena_top() {
  // volatile: the pair must not be optimised away.
  void* volatile block = std::malloc(LARGE_FREE);
  std::free(block);
}

void trim_allocator() { ::malloc_trim(0); }

}  // namespace velora
