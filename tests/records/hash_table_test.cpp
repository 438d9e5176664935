/*
 * Checks hash tables with 32-bit and 128-bit keys, where a bucket is a list of entries and each
 * entry is itself the list of values added under one key. Adding finds or makes the key's entry
 * and appends the value; removing takes out one value and drops the entry with its last. A table
 * needs a size before it can hold anything. New entries come from a prototype that the table owns,
 * and counting subclasses show that nothing outlives the table.
 */
#include "server/records/hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Only the addresses are used, as distinct values that are not null; a null item would read as the
// end of a list.
int values[4];
void* const x = &values[0];
void* const y = &values[1];
void* const z = &values[2];

std::vector<void*> contents(PtrList& list) {
  std::vector<void*> out;
  for (PtrList::Node* n = list.head(); n->item; n = n->next) out.push_back(n->item);
  return out;
}

TEST(HashTable32, KeysSharingABucketStayDistinct) {
  HashTable32 table;
  table.setSize(17);
  const uint32_t k = 5;
  HashEntry32* first = table.add(k, x);
  // With 17 buckets, keys 5, 22 and 39 all leave remainder 5, so only comparing the full key tells
  // them apart.
  HashEntry32* second = table.add(k + 17, y);
  HashEntry32* again = table.add(k, z);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, again);
  EXPECT_EQ(table.find(k), first);
  EXPECT_EQ(table.find(k + 17), second);
  EXPECT_EQ(table.find(k + 34), nullptr);
  EXPECT_EQ(contents(*first), (std::vector<void*>{x, z}));
  // Both entries in bucket 5, the older key first.
  EXPECT_EQ(contents(table.bucket(5)), (std::vector<void*>{first, second}));
  EXPECT_TRUE(table.bucket(6).empty());
}

TEST(HashTable32, RemovingTheLastValueDropsTheEntry) {
  HashTable32 table;
  table.setSize(17);
  table.add(3, x);
  table.add(3, y);
  // Key 20 also falls in bucket 3 (20 mod 17), so dropping the entry of key 3 must leave this
  // neighbour linked.
  table.add(20, x);
  table.remove(3, x);
  ASSERT_NE(table.find(3), nullptr);
  EXPECT_EQ(contents(*table.find(3)), (std::vector<void*>{y}));
  table.remove(3, z);  // not stored: nothing changes
  EXPECT_NE(table.find(3), nullptr);
  table.remove(3, y);
  EXPECT_EQ(table.find(3), nullptr);
  EXPECT_EQ(table.bucket(3).count(), 1);  // key 20 is left
  EXPECT_NE(table.find(20), nullptr);
  table.remove(99, x);  // absent key
}

TEST(HashTable32, HugeKeysUseTheUnsignedRemainder) {
  HashTable32 table;
  table.setSize(17);
  // The unsigned remainder is 0. Taken as signed, the key would be -1 with remainder -1, an index
  // before the first bucket.
  const uint32_t key = 0xFFFFFFFFu;
  table.add(key, x);
  EXPECT_EQ(table.bucket(key % 17).count(), 1);
  EXPECT_NE(table.find(key), nullptr);
}

TEST(HashTable32, UnsizedTableHoldsNothing) {
  HashTable32 table;
  EXPECT_EQ(table.find(1), nullptr);
  // Without setSize there is no bucket to choose, so add stores nothing and returns null; callers
  // must allow for that.
  EXPECT_EQ(table.add(1, x), nullptr);
  table.remove(1, x);
}

// Entries that count themselves and their appends, made through the prototype.
int g_liveEntries = 0;
class CountedEntry : public HashEntry32 {
 public:
  CountedEntry() { ++g_liveEntries; }
  ~CountedEntry() override { --g_liveEntries; }
  HashEntry32* makeEntry() override { return new CountedEntry; }
  // Counting here shows that add() reaches the entry through the virtual append, for the first
  // value as well as later ones.
  void append(void* item) override {
    ++appends;
    PtrList::append(item);
  }
  int appends = 0;
};

TEST(HashTable32, EntriesComeFromThePrototypeAndDieWithTheTable) {
  g_liveEntries = 0;
  {
    // The table takes ownership of the prototype: the live count goes from 3 to 2 when key 2 loses
    // its only value, and to 0 when the table is destroyed.
    HashTable32 table(new CountedEntry);
    table.setSize(4);
    table.add(1, x);
    table.add(1, y);
    table.add(2, x);
    EXPECT_EQ(g_liveEntries, 3);  // the prototype and two entries
    auto* entry = dynamic_cast<CountedEntry*>(table.find(1));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->appends, 2);
    table.remove(2, x);
    EXPECT_EQ(g_liveEntries, 2);
  }
  EXPECT_EQ(g_liveEntries, 0);
}

struct Key {
  uint8_t bytes[16];
};

// Keys with the same fill differ in byte 15 alone, so their first four bytes, which choose the
// bucket, are equal.
Key makeKey(uint8_t fill, uint8_t last) {
  Key k;
  std::memset(k.bytes, fill, sizeof k.bytes);
  k.bytes[15] = last;
  return k;
}

TEST(HashTable128, KeysDifferingAfterTheFirstWordShareABucket) {
  HashTable128 table;
  table.setSize(17);
  const Key one = makeKey(0xAB, 1);
  const Key two = makeKey(0xAB, 2);
  HashEntry128* first = table.add(one.bytes, x);
  HashEntry128* second = table.add(two.bytes, y);
  EXPECT_NE(first, second);
  EXPECT_EQ(table.bucketIndex(one.bytes), table.bucketIndex(two.bytes));
  EXPECT_EQ(table.bucket(table.bucketIndex(one.bytes)).count(), 2);
  EXPECT_EQ(table.find(one.bytes), first);
  EXPECT_EQ(table.find(two.bytes), second);
  EXPECT_EQ(std::memcmp(second->key, two.bytes, 16), 0);
  EXPECT_EQ(table.add(two.bytes, z), second);
  EXPECT_EQ(contents(*second), (std::vector<void*>{y, z}));
  const Key three = makeKey(0xAB, 3);
  EXPECT_EQ(table.find(three.bytes), nullptr);
}

TEST(HashTable128, BucketIsTheFirstWordLittleEndian) {
  HashTable128 table;
  table.setSize(1000);
  Key key = makeKey(0, 0);
  key.bytes[0] = 0x01;
  key.bytes[1] = 0x02;  // 0x0201 = 513
  EXPECT_EQ(table.bucketIndex(key.bytes), 513u);
  // Read in the opposite byte order, the word would be 0x01020001 and the remainder 289, so the
  // check fixes the order on any platform.
  key.bytes[3] = 0x01;  // 0x01000201 = 16777729, mod 1000 = 729
  EXPECT_EQ(table.bucketIndex(key.bytes), 729u);
}

int g_live128 = 0;
class CountedEntry128 : public HashEntry128 {
 public:
  CountedEntry128() { ++g_live128; }
  ~CountedEntry128() override { --g_live128; }
  HashEntry128* makeEntry() override { return new CountedEntry128; }
};

TEST(HashTable128, UnlinkedByOwnerAndPrototypeReplaced) {
  g_live128 = 0;
  {
    HashTable128 table;
    table.setPrototype(new CountedEntry128);
    table.setSize(8);
    const Key k = makeKey(7, 7);
    table.add(k.bytes, x);
    EXPECT_EQ(g_live128, 2);
    PtrList& bucket = table.bucket(table.bucketIndex(k.bytes));
    auto* entry = static_cast<HashEntry128*>(bucket.first());
    // Passing null unlinks the first node without destroying its entry. Unlinking comes before the
    // delete, or find() would follow a dangling pointer in the bucket.
    bucket.removeAfter(nullptr);
    delete entry;
    EXPECT_EQ(table.find(k.bytes), nullptr);
    // Leaves an entry in place, so the final count also covers the table destroying it after an
    // owner has removed one by hand.
    table.add(k.bytes, y);
  }
  EXPECT_EQ(g_live128, 0);
}

}  // namespace
