#include "server/records/huge_chunks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "support/resident_pages.h"

namespace {

const size_t kPage = systemPageSize();

bool allZero(const void* at, size_t bytes) {
  const auto* words = static_cast<const uint64_t*>(at);
  uint64_t any = 0;
  for (size_t i = 0; i < bytes / sizeof(uint64_t); i += 512) any |= words[i];
  return any == 0;
}

// A chunk wished for is made at the next prepare, its first huge page in memory
// (cleared outside the caller's lock) and marked to be folded into a huge page, counted
// apart from the chunks in use, and is what the next map of that size gives: zeroed and
// aligned. Two owners' wishes make two spares, wishes repeated while they wait make no
// more.
TEST(HugeChunksTest, WishedChunksAreMadeReadyAndTakenNext) {
  const size_t bytes = 3 * HugeChunks::kHugePage;  // a size no other test uses
  void* fresh = HugeChunks::map(bytes, false);
  EXPECT_LT(residentPages(fresh, bytes), bytes / kPage);  // fresh pages come in as touched
  EXPECT_FALSE(markedForHugePages(fresh));
  HugeChunks::unmap(fresh, bytes);
  HugeChunks::prepare();
  const uint64_t spareBefore = HugeChunks::spareBytes();
  const uint64_t mappedBefore = HugeChunks::mappedBytes();

  const int owners[2] = {0, 0};
  HugeChunks::wantChunk(bytes, false, &owners[0]);
  HugeChunks::wantChunk(bytes, false, &owners[0]);  // one spare an owner, however often it asks
  HugeChunks::wantChunk(bytes, false, &owners[1]);
  HugeChunks::prepare();
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, 2 * bytes);
  EXPECT_EQ(HugeChunks::mappedBytes(), mappedBefore);
  HugeChunks::prepare();
  HugeChunks::wantChunk(bytes, false, &owners[0]);  // still waiting: met by the spares ready
  HugeChunks::wantChunk(bytes, false, &owners[1]);
  HugeChunks::prepare();
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, 2 * bytes);

  void* ready[2] = {HugeChunks::map(bytes, false), HugeChunks::map(bytes, false)};
  EXPECT_EQ(HugeChunks::spareBytes(), spareBefore);
  EXPECT_EQ(HugeChunks::mappedBytes() - mappedBefore, 2 * bytes);
  for (void* at : ready) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % HugeChunks::kHugePage, 0u);
    EXPECT_EQ(residentPages(at, HugeChunks::kHugePage), HugeChunks::kHugePage / kPage);
#ifdef MADV_POPULATE_WRITE
    // The page in memory may be folded into a huge page; the pages still out may not,
    // or the system would fill them.
    EXPECT_EQ(markedForHugePages(at), systemHasHugePages());
    EXPECT_FALSE(markedForHugePages(static_cast<char*>(at) + HugeChunks::kHugePage));
#endif
    EXPECT_TRUE(allZero(at, bytes));
    HugeChunks::unmap(at, bytes);
  }
  EXPECT_EQ(HugeChunks::mappedBytes(), mappedBefore);
}

// Chunks of the two kinds: those in huge pages at once are marked whole when mapped,
// fresh or spare; a spare of one kind is never handed out as the other.
TEST(HugeChunksTest, ChunksInHugePagesAtOnceAndFoldedLaterAreKeptApart) {
  if (!systemHasHugePages()) GTEST_SKIP() << "no transparent huge pages on this system";
  const size_t huge = HugeChunks::kHugePage;
  const size_t bytes = 7 * huge;  // a size no other test uses
  void* fresh = HugeChunks::map(bytes, true);
  EXPECT_TRUE(markedForHugePages(static_cast<char*>(fresh) + 6 * huge));
  HugeChunks::unmap(fresh, bytes);

  const uint64_t spareBefore = HugeChunks::spareBytes();
  const int owners[2] = {0, 0};
  HugeChunks::wantChunk(bytes, true, &owners[0]);
  HugeChunks::wantChunk(bytes, false, &owners[1]);
  HugeChunks::prepare();
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, 2 * bytes);
  char* later = static_cast<char*>(HugeChunks::map(bytes, false));
  char* atOnce = static_cast<char*>(HugeChunks::map(bytes, true));
  EXPECT_EQ(HugeChunks::spareBytes(), spareBefore);
  EXPECT_TRUE(markedForHugePages(atOnce + 6 * huge));
  EXPECT_FALSE(markedForHugePages(later + 6 * huge));
  HugeChunks::unmap(later, bytes);
  HugeChunks::unmap(atOnce, bytes);
}

// Pages asked for come into memory with what they hold unchanged, though another chunk
// was given back in between; a wish for a chunk given back is dropped (a chunk mapped
// anew at its place is left as it comes).
TEST(HugeChunksTest, WishedPagesComeInKeepingTheirBytesUnlessTheirChunkWasGivenBack) {
  const size_t huge = HugeChunks::kHugePage;
  const size_t bytes = 5 * huge;
  char* at = static_cast<char*>(HugeChunks::map(bytes, false));
  at[0] = 7;
  EXPECT_LT(residentPages(at + huge, huge), huge / kPage);
  HugeChunks::wantResident(at, huge, huge);
  void* other = HugeChunks::map(huge);
  HugeChunks::unmap(other, huge);
  HugeChunks::prepare();
#ifdef MADV_POPULATE_WRITE
  EXPECT_EQ(residentPages(at + huge, huge), huge / kPage);
  EXPECT_EQ(markedForHugePages(at + huge), systemHasHugePages());
  EXPECT_FALSE(markedForHugePages(at + 2 * huge));
#endif
  EXPECT_EQ(at[0], 7);
  EXPECT_TRUE(allZero(at + huge, huge));
  HugeChunks::unmap(at, bytes);

  char* gone = static_cast<char*>(HugeChunks::map(bytes, false));
  HugeChunks::wantResident(gone, 2 * huge, huge);
  HugeChunks::unmap(gone, bytes);
  char* anew = static_cast<char*>(HugeChunks::map(bytes, false));
  HugeChunks::prepare();
  if (anew == gone) {
    EXPECT_LT(residentPages(anew + 2 * huge, huge), huge / kPage);
  }
  HugeChunks::unmap(anew, bytes);
}

#ifndef OMBRIX_SANITIZED
// In a child whose address space is capped just above what it uses: a wished spare of
// 128 MiB cannot be mapped. Gives 0 when prepare skipped it and the chunk itself,
// mapped when taken, reported the shortage.
int wishBeyondTheAddressSpace() {
  const size_t bytes = 64 * HugeChunks::kHugePage;
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * kPage + bytes / 4;
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  const int owner = 0;
  HugeChunks::wantChunk(bytes, false, &owner);
  HugeChunks::prepare();
  if (HugeChunks::spareBytes() != 0) return 3;
  try {
    HugeChunks::map(bytes, false);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 4;
}
#endif

// A spare that cannot be mapped is left unmade: a spare is a help, not a need.
TEST(HugeChunksTest, ASpareThatCannotBeMappedIsSkipped) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime needs more address space than the cap leaves";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(wishBeyondTheAddressSpace()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
