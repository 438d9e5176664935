#include "server/records/chunked_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Large chunks are mapped on their own, aligned for huge pages, counted while they
// live and given back when the array lets them go; elements keep their addresses.
TEST(ChunkedArrayTest, LargeChunksAreMappedAlignedCountedAndGivenBack) {
  const uint64_t before = HugeChunks::mappedBytes();
  {
    ChunkedArray<uint64_t, 18> plain;  // 2 MiB chunks of plain data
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

}  // namespace
