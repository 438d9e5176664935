#include "server/records/chunked_array.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "support/resident_pages.h"

namespace {

// Large chunks are mapped on their own, aligned for huge pages, counted while they
// live and given back when the array lets them go; elements keep their addresses.
TEST(ChunkedArrayTest, LargeChunksAreMappedAlignedCountedAndGivenBack) {
  const uint64_t before = HugeChunks::mappedBytes();
  {
    ChunkedArray<uint64_t, 18> plain;       // 2 MiB chunks of plain data
    ChunkedArray<std::string, 16> objects;  // 2 MiB chunks of objects with constructors
    plain.reserveFor(300000);
    objects.reserveFor(10);
    EXPECT_EQ(plain.capacity(), 2u << 18);
    EXPECT_EQ(HugeChunks::mappedBytes() - before, 3ull * HugeChunks::kHugePage);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&plain[0]) % HugeChunks::kHugePage, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&plain[1u << 18]) % HugeChunks::kHugePage, 0u);
    EXPECT_EQ(plain[299999], 0u);
    EXPECT_TRUE(objects[65535].empty());
    plain[7] = 7;
    uint64_t* kept = &plain[7];
    plain.reserveFor(600000);
    EXPECT_EQ(kept, &plain[7]);
    EXPECT_EQ(plain[7], 7u);
    objects[3] = std::string(100, 'x');  // freed with its chunk
    plain.shrinkTo(1);
    EXPECT_EQ(plain.capacity(), 1u << 18);
    EXPECT_EQ(HugeChunks::mappedBytes() - before, 2ull * HugeChunks::kHugePage);
  }
  EXPECT_EQ(HugeChunks::mappedBytes(), before);
}

// Discarding a range zeroes the whole pages inside it and leaves its neighbours, in
// chunks from the heap and in mapped ones alike.
template <class Array>
void fillAndDiscard(Array& array) {
  array.reserveFor(8191);
  for (uint32_t i = 0; i < 8192; ++i) array[i] = i + 1;
  array.discardPages(1024, 2048);  // 16 KiB: at least three whole pages
  EXPECT_EQ(array[1023], 1024u);
  EXPECT_EQ(array[3072], 3073u);
  uint32_t zeroed = 0;
  for (uint32_t i = 1024; i < 3072; ++i) zeroed += array[i] == 0;
  EXPECT_GE(zeroed, 1536u);
}

TEST(ChunkedArrayTest, DiscardedPagesReadAsZeroAndTheRestStays) {
  ChunkedArray<uint64_t, 13> heap;  // 64 KiB chunks
  ChunkedArray<uint64_t, 18> mapped;
  fillAndDiscard(heap);
  fillAndDiscard(mapped);
}

// An array of 6 MiB chunks that is told what it will use next asks for each huge page
// once, as its front nears it, and for its next chunk before it needs one: after the
// owner's prepare those pages are in memory before the array touches them.
TEST(ChunkedArrayTest, AsksAheadForItsNextPagesAndChunks) {
  struct Link {
    uint32_t a, b, c;
  };
  ChunkedArray<Link, 19> links;  // 12-byte elements: pages hold no whole number of them
  constexpr uint32_t kPerChunk = 1u << 19;
  constexpr uint32_t kPerPage = HugeChunks::kHugePage / sizeof(Link);
  links.reserveFor(0);
  const char* base = reinterpret_cast<const char*>(&links[0]);
  HugeChunks::prepare();

  links.prepareAhead(kPerPage - 10, 128);  // crosses into the second huge page
  HugeChunks::prepare();
#ifdef MADV_POPULATE_WRITE
  EXPECT_EQ(residentPages(base + HugeChunks::kHugePage, HugeChunks::kHugePage),
            HugeChunks::kHugePage / systemPageSize());
  EXPECT_LT(residentPages(base + 2 * HugeChunks::kHugePage, HugeChunks::kHugePage),
            HugeChunks::kHugePage / systemPageSize());
#endif

  // Near the chunk's end: one spare for the next chunk, however often asked.
  const uint64_t spareBefore = HugeChunks::spareBytes();
  links.prepareAhead(kPerChunk - 64, 128);
  links.prepareAhead(kPerChunk - 32, 128);
  HugeChunks::prepare();
  links.prepareAhead(kPerChunk - 16, 128);
  HugeChunks::prepare();
  EXPECT_EQ(HugeChunks::spareBytes() - spareBefore, sizeof(Link) * kPerChunk);
  links.reserveFor(kPerChunk);  // takes the spare
  EXPECT_EQ(HugeChunks::spareBytes(), spareBefore);
  const char* next = reinterpret_cast<const char*>(&links[kPerChunk]);
  EXPECT_EQ(residentPages(next, HugeChunks::kHugePage), HugeChunks::kHugePage / systemPageSize());
  links[kPerChunk + 1].b = 3;
  EXPECT_EQ(links[kPerChunk + 1].b, 3u);
  EXPECT_EQ(links[kPerChunk].a, 0u);
}

}  // namespace
