// Giving freed heap back: a large release has the heap trimmed off the caller's thread,
// small ones only once they add up, and the count starts again after a trim.
#include "i4min/memory/heap_return.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Under an address space too small for a new thread's stack, a release that asks for a
// trim trims on the caller's thread instead of failing it. The cap is set in a fresh
// process of this program, whose trimming thread was never started: the case below,
// which runs only there.
TEST(HeapReturnCapped, TrimsInlineWhenNoThreadCanBeMade) {
  if (std::getenv("OMBRIX_HEAP_CAPPED_CHILD") == nullptr) GTEST_SKIP() << "run by the case after it";
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  ASSERT_TRUE(statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1);
  std::fclose(statm);
  rlimit cap{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &cap), 0);
  cap.rlim_cur = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
  const unsigned long before = i4_heap_returns();
  i4_heap_released(kHeapReturnOne);
  EXPECT_EQ(i4_heap_returns(), before + 1) << "trimmed at once, on this thread";
}

TEST(HeapReturnTest, WithoutRoomForAThreadTheTrimRunsInline) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime cannot bear an address-space cap";
#endif
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("OMBRIX_HEAP_CAPPED_CHILD", "1", 1);
    ::execl("/proc/self/exe", "heap_return_test", "--gtest_filter=HeapReturnCapped.*",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the release must not abort the process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
