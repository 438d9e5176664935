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
  bool onePrint;            // every hash of one fingerprint
};

class BucketTableTest : public ::testing::TestWithParam<Case> {};

// Pairs go in and come out in a random order, removals interleaved with the inserts,
// so buckets split and merge back and (with few distinct hashes) chains of overflow
// units form and empty: every pair left is found under its hash, no removed one is,
// and the emptied table is back at the buckets and bytes it started with. The splits
// read the hashes through the owner, and ask it only of slots in the table; with one
// fingerprint for all, the pairs of a bucket are told apart by `same` alone.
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
  uint64_t hashReads = 0;
  auto hashOfSlot = [&](uint32_t s) {
    EXPECT_TRUE(s < kPairs && in[s]) << "hash asked of slot " << s;
    ++hashReads;
    return hashOf[s];
  };
  auto fetch = [&](uint32_t s) { EXPECT_TRUE(s < kPairs && in[s]) << "fetch asked of slot " << s; };
  auto draw = [&] {
    for (;;) {
      const uint32_t hash = distinct ? static_cast<uint32_t>(random() % distinct) * 0x01000193u
                                     : static_cast<uint32_t>(random());
      if (!GetParam().onePrint || BucketTable::fingerprint(hash) == 0x5A) return hash;
    }
  };
  auto found = [&](uint32_t slot) {
    return table.find(hashOf[slot], [slot](uint32_t s) { return s == slot; }) == slot;
  };
  auto check = [&](const char* when) {
    for (uint32_t slot = 0; slot < kPairs; ++slot)
      ASSERT_EQ(found(slot), in[slot]) << when << ", slot " << slot;
  };
  for (uint32_t slot = 0; slot < kPairs; ++slot) {
    hashOf[slot] = draw();
    in[slot] = true;
    table.insert(slot, hashOf[slot], hashOfSlot, fetch);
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
  EXPECT_GT(hashReads, kPairs / 2);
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
  EXPECT_LE(table.bytes(), startBytes + 2 * HugeChunks::kHugePage);  // the overflow units' chunk may stay
}

INSTANTIATE_TEST_SUITE_P(Hashes, BucketTableTest,
                         ::testing::Values(Case{"spread", 0, false}, Case{"few", 97, false},
                                           Case{"onePrint", 0, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
