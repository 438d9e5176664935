// Giving freed heap back: a large release has the heap trimmed off the caller's thread,
// small ones only once they add up, and the count starts again after a trim.
#include "i4min/memory/heap_return.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "i4min/thread/thread.h"
#include "support/net_helpers.h"

namespace {

TEST(HeapReturnTest, ALargeReleaseTrimsAndSmallOnesAddUpFirst) {
  const unsigned long before = i4_heap_returns();
  i4_heap_released(kHeapReturnOne / 4);
  i4_heap_released(kHeapReturnOne / 4);
  EXPECT_EQ(i4_heap_returns(), before) << "small ones alone schedule nothing";
  i4_heap_released(kHeapReturnOne);  // a large departure
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 1; }, 5000));
  // The count started again: small releases add up to the mark before the next trim
  // (which comes after the trimmer's one-second rest).
  const size_t half = kHeapReturnOne / 2;
  for (size_t freed = half; freed < kHeapReturnAfter; freed += half) i4_heap_released(half);
  EXPECT_EQ(i4_heap_returns(), before + 1);
  i4_heap_released(half);
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 2; }, 5000));
}

// The heap's arenas as the allocator reports them.
int arenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (std::string all(text, size);; ++count) {
    const size_t at = all.find("<heap nr=");
    if (at == std::string::npos) break;
    all.erase(0, at + 1);
  }
  std::free(text);
  return count;
}

TEST(HeapReturnTest, EveryThreadAllocatesFromOneArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX decides";
  i4_init_all();  // as the server's start does
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      std::vector<void*> blocks;
      for (int i = 0; i < 256; ++i) blocks.push_back(std::malloc(1000));
      for (void* block : blocks) std::free(block);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(arenaCount(), 1);
  i4_uninit_all();
}

}  // namespace
