// KeywordList over its ChunkPool: files that come and go beside files that stay must
// not leave empty chunks behind, round after round.
#include "server/search/keyword_list.h"

#include <gtest/gtest.h>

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
  for (int i = 0; i < 3000; ++i) note(list.append(pool, slot++, order++));
  std::mt19937 random(7);
  uint32_t afterWarmUp = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> added;  // chunk, slot
    for (int i = 0; i < 3000; ++i) {
      const uint32_t s = slot++;
      const uint32_t chunk = list.append(pool, s, order++);
      note(chunk);
      added.emplace_back(chunk, s);
    }
    std::shuffle(added.begin(), added.end(), random);
    for (const auto& [chunk, s] : added) list.remove(pool, chunk, s);
    ASSERT_EQ(list.size(), 3000u);
    if (round == 2) afterWarmUp = highest;
  }
  // 3000 files fill 94 long chunks; twice the staying ones may sit empty before they go.
  EXPECT_EQ(highest, afterWarmUp);
  EXPECT_LT(highest, 4u * 94u);
}

}  // namespace
