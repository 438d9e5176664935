#include "server/records/huge_chunks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// Pages of [at, at + bytes) that are in memory.
size_t residentPages(void* at, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (::mincore(at, bytes, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A size handed out once gets a spare when a caller prepares them: the next chunk of
// that size comes with its pages in memory already (cleared outside the caller's
// lock), zeroed and aligned, and the spare's bytes are counted apart from those in use.
TEST(HugeChunksTest, ASpareIsMadeReadyForASizeHandedOutAndTakenNext) {
  const size_t bytes = 3 * HugeChunks::kHugePage;  // a size no other test uses
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Below kSparesFrom in use, no spare is made.
  void* first = HugeChunks::map(bytes);
  HugeChunks::unmap(first, bytes);
  HugeChunks::prepareSpares();
  EXPECT_EQ(HugeChunks::spareBytes(), 0u);
  // As if the index had grown large.
  HugeChunks::setSparesFrom(0);
  first = HugeChunks::map(bytes);
  EXPECT_LT(residentPages(first, bytes), bytes / page);  // fresh pages come in as touched
  HugeChunks::unmap(first, bytes);

  const uint64_t spareBefore = HugeChunks::spareBytes();
  const uint64_t mappedBefore = HugeChunks::mappedBytes();
  HugeChunks::prepareSpares();
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, bytes);
  EXPECT_EQ(HugeChunks::mappedBytes(), mappedBefore);
  HugeChunks::prepareSpares();  // one spare a size, not one a call
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, bytes);

  void* ready = HugeChunks::map(bytes);
  EXPECT_EQ(HugeChunks::spareBytes(), spareBefore);
  EXPECT_EQ(HugeChunks::mappedBytes() - mappedBefore, bytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ready) % HugeChunks::kHugePage, 0u);
  EXPECT_EQ(residentPages(ready, bytes), bytes / page);
  const auto* words = static_cast<const uint64_t*>(ready);
  uint64_t any = 0;
  for (size_t i = 0; i < bytes / sizeof(uint64_t); i += 512) any |= words[i];
  EXPECT_EQ(any, 0u);
  HugeChunks::unmap(ready, bytes);
  EXPECT_EQ(HugeChunks::mappedBytes(), mappedBefore);
  HugeChunks::setSparesFrom(HugeChunks::kSparesFrom);
}

}  // namespace
