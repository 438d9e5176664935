#include "server/records/growing_hash_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

// Elements with a forward link, a back link and a hash; of the two chains below, only
// the second tells the table about the back link.
struct Element {
  uint32_t next = kNoSlot;
  uint32_t back = kNoSlot;
  uint32_t hash = 0;
};

struct SinglyLinked {
  std::vector<Element>* elements;
  uint32_t& link(uint32_t slot) { return (*elements)[slot].next; }
  uint32_t hashOf(uint32_t slot) const { return (*elements)[slot].hash; }
};

struct DoublyLinked : SinglyLinked {
  uint32_t& back(uint32_t slot) { return (*elements)[slot].back; }
};

template <class Chain>
class GrowingHashTableTest : public ::testing::Test {
 protected:
  // The slots found by walking the chain of every element's bucket.
  std::set<uint32_t> reachable(const std::set<uint32_t>& expected) {
    std::set<uint32_t> found;
    for (uint32_t slot : expected)
      for (uint32_t at = table.head(elements[slot].hash); at != kNoSlot; at = elements[at].next)
        found.insert(at);
    return found;
  }

  std::vector<Element> elements = std::vector<Element>(2000);
  Chain chain{&elements};
  GrowingHashTable<Chain> table{chain};
};

using Chains = ::testing::Types<SinglyLinked, DoublyLinked>;
TYPED_TEST_SUITE(GrowingHashTableTest, Chains);

// Elements go in (many sharing hashes, so chains are long), and are taken out again
// from the heads, middles and ends of their chains in a random order while the table
// keeps growing: every element left stays reachable from its bucket, and no removed
// one is.
TYPED_TEST(GrowingHashTableTest, RemovalsAnywhereInAChainKeepTheRestReachableAcrossSplits) {
  std::mt19937 random(7);
  this->table.reset(3);
  std::set<uint32_t> in;
  std::vector<uint32_t> order;
  for (uint32_t slot = 0; slot < this->elements.size(); ++slot) {
    this->elements[slot].hash = random() % 97;  // few distinct hashes: long chains
    this->table.insert(slot, this->elements[slot].hash);
    in.insert(slot);
    order.push_back(slot);
    if (slot % 3 == 2) {  // removals interleaved with the splits that inserts cause
      const uint32_t victim = order[random() % order.size()];
      if (in.erase(victim)) this->table.remove(victim, this->elements[victim].hash);
    }
  }
  EXPECT_GT(this->table.bucketCount(), 3u);
  std::shuffle(order.begin(), order.end(), random);
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t victim = order[i];
    if (in.erase(victim)) this->table.remove(victim, this->elements[victim].hash);
    if (i % 97 == 0) {
      ASSERT_EQ(this->reachable(in), in) << "after " << i << " removals";
    }
  }
  EXPECT_EQ(this->table.count(), 0u);
  for (uint32_t slot = 0; slot < this->elements.size(); ++slot)
    EXPECT_EQ(this->table.head(this->elements[slot].hash), kNoSlot);
}

}  // namespace
