// KeywordList over its ChunkPool: files that come and go beside files that stay must
// not leave empty chunks behind, round after round.
#include "server/search/keyword_list.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kLargeBit = 0x80000000u;

TEST(KeywordListTest, ChurnBesideStayingFilesReusesItsChunks) {
  ChunkPool pool;
  KeywordList list;
  uint64_t order = 1;
  uint32_t slot = 0;
  uint32_t highest = 0;  // the largest number of a long chunk handed out
  auto note = [&](uint32_t number) {
    if (number & kLargeBit) highest = std::max(highest, number & ~kLargeBit);
  };
  for (int i = 0; i < 3000; ++i) note(list.append(pool, slot++, order++, 0));
  std::mt19937 random(7);
  uint32_t afterWarmUp = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> added;  // chunk, slot
    for (int i = 0; i < 3000; ++i) {
      const uint32_t s = slot++;
      const uint32_t chunk = list.append(pool, s, order++, 0);
      note(chunk);
      added.emplace_back(chunk, s);
    }
    std::shuffle(added.begin(), added.end(), random);
    for (const auto& [chunk, s] : added) list.remove(pool, chunk, s);
    ASSERT_EQ(list.size(), 3000u);
    if (round == 2) afterWarmUp = highest;
  }
  // 3000 files fill `full` long chunks; twice the staying ones may sit empty before they
  // go. A round that did not reuse chunks would add about `full` more.
  const uint32_t full = (3000 + ChunkPool::kLarge - 1) / ChunkPool::kLarge;
  EXPECT_LT(highest - afterWarmUp, full / 10);
  EXPECT_LT(highest, 4u * full);
}

// Whether the page holding p is resident.
bool resident(const void* p) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  return ::mincore(start, page, &in) == 0 && (in & 1) != 0;
}

// A client with thousands of files leaves whole parts of the chunk arena unused: their
// pages go back to the system, and chunks made there later work as new.
TEST(KeywordListTest, ChunksNoListUsesGiveTheirPagesBack) {
  ChunkPool pool;
  std::vector<uint32_t> chunks;
  for (int i = 0; i < 3 * 2048; ++i) {  // three parts of large chunks
    const uint32_t number = pool.make(true, 0);
    pool[number]->slots()[0] = static_cast<uint32_t>(i);
    chunks.push_back(number);
  }
  const ChunkPool::Chunk* inMiddle = pool[chunks[2048 + 1024]];
  const ChunkPool::Chunk* keptPart = pool[chunks[1024]];
  ASSERT_TRUE(resident(inMiddle));
  for (int i = 2048; i < 2 * 2048; ++i) pool.release(chunks[i]);  // the whole middle part
  pool.release(chunks[0]);                                        // one of the first
  EXPECT_FALSE(resident(inMiddle)) << "an unused part keeps its pages";
  EXPECT_TRUE(resident(keptPart));
  EXPECT_EQ(pool[chunks[1024]]->slots()[0], 1024u) << "a part still in use keeps its chunks";
  // Made again: a fresh chunk, whichever part it comes from.
  for (int i = 0; i < 2049; ++i) {
    const uint32_t number = pool.make(true, 0);
    EXPECT_EQ(pool[number]->used, 0u);
    EXPECT_EQ(pool[number]->capacity, ChunkPool::kLarge);
    pool[number]->slots()[ChunkPool::kLarge - 1] = 7;
    EXPECT_EQ(pool[number]->slots()[ChunkPool::kLarge - 1], 7u);
  }
}

}  // namespace
