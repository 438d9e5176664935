#include "server/records/bucket_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  uint32_t distinctHashes;  // 0: any 32-bit hash
};

class BucketTableTest : public ::testing::TestWithParam<Case> {};

// Pairs go in and come out in a random order, removals interleaved with the inserts,
// so buckets split and merge back and (with few distinct hashes) chains of overflow
// lines form and empty: every pair left is found under its hash, no removed one is,
// and the emptied table is back at the buckets and bytes it started with.
TEST_P(BucketTableTest, PairsStayFoundAcrossSplitsMergesAndOverflowLines) {
  std::mt19937 random(11);
  const uint32_t distinct = GetParam().distinctHashes;
  BucketTable table;
  table.reset(5 * BucketTable::kLoad);
  ASSERT_EQ(table.bucketCount(), 5u);
  const uint64_t startBytes = table.bytes();
  constexpr uint32_t kPairs = 40000;
  std::vector<uint32_t> hashOf(kPairs);
  std::vector<bool> in(kPairs, false);
  std::vector<uint32_t> order;
  auto found = [&](uint32_t slot) {
    return table.find(hashOf[slot], [slot](uint32_t s) { return s == slot; }) == slot;
  };
  auto check = [&](const char* when) {
    for (uint32_t slot = 0; slot < kPairs; ++slot)
      ASSERT_EQ(found(slot), in[slot]) << when << ", slot " << slot;
  };
  for (uint32_t slot = 0; slot < kPairs; ++slot) {
    hashOf[slot] = distinct ? static_cast<uint32_t>(random() % distinct) : static_cast<uint32_t>(random());
    table.insert(slot, hashOf[slot]);
    in[slot] = true;
    order.push_back(slot);
    if (slot % 4 == 3) {
      const uint32_t victim = order[random() % order.size()];
      if (in[victim]) {
        table.remove(victim, hashOf[victim]);
        in[victim] = false;
      }
    }
  }
  check("filled");
  EXPECT_GT(table.bucketCount(), kPairs / 2 / BucketTable::kLoad);
  // A pair that is not there (a slot never filed, or filed under another hash).
  const uint32_t count = table.count();
  table.remove(kPairs + 1, hashOf[0]);
  table.remove(0, hashOf[0] + 1);
  EXPECT_EQ(table.count(), count);

  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t victim = order[i];
    if (in[victim]) {
      table.remove(victim, hashOf[victim]);
      in[victim] = false;
    }
    if (i % 9973 == 0) check("emptying");
  }
  check("emptied");
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(table.bucketCount(), 5u);
  EXPECT_LE(table.bytes(), startBytes + 2 * HugeChunks::kHugePage);  // the overflow lines' chunk may stay
}

INSTANTIATE_TEST_SUITE_P(Hashes, BucketTableTest, ::testing::Values(Case{"spread", 0}, Case{"few", 97}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
