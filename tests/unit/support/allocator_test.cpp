#include "support/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "support/resident_memory.hpp"

namespace velora {
namespace {

// What the I/O threads' renewal relies on: the free top a thread's arena
// keeps after the thread ended and the allocator was trimmed goes back when
// a fresh thread, which takes over the ended one's arena, calls
// release_arena_top.
TEST(Allocator, FreshThreadGivesBackTheTopAnEndedThreadLeftInItsArena) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer brings its own allocator";
#else
  tune_allocator();
  auto before = anonymous_resident_kib();
  ASSERT_TRUE(before);
  std::thread([] {
    // 3.5 MiB of small blocks, touched. Freed, blocks this small go to the
    // allocator's fast lists unmerged; trimming merges them into the top,
    // and leaves that top in place.
    std::vector<void*> blocks;
    for (int i = 0; i < 32768; ++i) {
      void* block = std::malloc(100);
      std::memset(block, 1, 100);
      blocks.push_back(block);
    }
    for (void* block : blocks) std::free(block);
  }).join();
  trim_allocator();
  auto left = anonymous_resident_kib();
  // Measured while the fresh thread lives on, as a renewed I/O thread does:
  // a thread's end would give the top back by itself.
  std::promise<void> released, measured;
  std::thread fresh([&] {
    release_arena_top();
    released.set_value();
    measured.get_future().wait();
  });
  released.get_future().wait();
  auto after = anonymous_resident_kib();
  measured.set_value();
  fresh.join();
  ASSERT_TRUE(left && after);
  EXPECT_LT(*after, *before + 1024) << "at first " << *before << " KiB, after the thread " << *left
                                    << " KiB, after the release " << *after << " KiB";
#endif
}

}  // namespace
}  // namespace velora
