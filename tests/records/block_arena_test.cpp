#include "server/records/block_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

// Blocks of every size, many chunks' worth, never overlap and keep what was written
// in them while others come and go; a freed block is handed out again only for a
// block of the same rounded size.
TEST(BlockArenaTest, BlocksKeepTheirBytesAndFreedOnesReturnForTheirSize) {
  BlockArena arena;
  std::mt19937 random(7);
  struct Held {
    uint8_t* at;
    uint32_t bytes;
    uint8_t fill;
  };
  std::vector<Held> held;
  auto check = [](const Held& h) {
    for (uint32_t i = 0; i < h.bytes; ++i)
      if (h.at[i] != h.fill) return false;
    return true;
  };
  // About 12 MiB of blocks, so that chunk ends are crossed; a third freed as it goes.
  for (int n = 0; n < 100000; ++n) {
    if (!held.empty() && random() % 3 == 0) {
      const size_t k = random() % held.size();
      ASSERT_TRUE(check(held[k])) << n;
      arena.release(held[k].at, held[k].bytes);
      held[k] = held.back();
      held.pop_back();
      continue;
    }
    const uint32_t bytes = 1 + random() % BlockArena::kMaxBlock;
    Held h{arena.allocate(bytes), bytes, static_cast<uint8_t>(random())};
    ASSERT_EQ(reinterpret_cast<uintptr_t>(h.at) % 4, 0u);
    std::memset(h.at, h.fill, bytes);
    held.push_back(h);
  }
  std::map<uintptr_t, uint32_t> byAddress;
  for (const Held& h : held) {
    EXPECT_TRUE(check(h));
    byAddress[reinterpret_cast<uintptr_t>(h.at)] = h.bytes;
  }
  ASSERT_EQ(byAddress.size(), held.size());
  for (auto it = byAddress.begin(), next = std::next(it); next != byAddress.end(); ++it, ++next)
    EXPECT_LE(it->first + it->second, next->first);
  // Within one chunk, nothing but the rounding is spent.
  EXPECT_LE(arena.bytes(), 16ull << 20);

  BlockArena sizes;
  uint8_t* a = sizes.allocate(41);  // 44 bytes
  uint8_t* b = sizes.allocate(48);
  EXPECT_EQ(b, a + 44);
  sizes.release(a, 41);
  EXPECT_NE(sizes.allocate(40), a);  // 40 bytes: another size
  EXPECT_EQ(sizes.allocate(43), a);
  // The smallest blocks are 8 bytes, room for the free list's link.
  uint8_t* tiny = sizes.allocate(1);
  EXPECT_EQ(sizes.allocate(3), tiny + 8);
  sizes.release(tiny, 1);
  EXPECT_EQ(sizes.allocate(8), tiny);
  sizes.clear();
  EXPECT_EQ(sizes.bytes(), 0u);
}

}  // namespace
