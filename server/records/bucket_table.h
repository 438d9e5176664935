// BucketTable: a hash table of 32-bit slots under their 32-bit hashes that grows one
// bucket at a time as it fills (linear hashing), so no insert rehashes the whole
// table. A bucket is one cache line of up to seven pairs, with a link to overflow
// lines: a look-up, an insert or a removal reads one line (at millions of elements a
// chain through the elements costs a cache miss a step), and a split reads the buckets
// in their order. Keeps about four pairs a bucket, and shrinks a bucket at a time
// when it holds fewer than half that (a client with many files left), down to the
// count it started with. No lock: owners lock; look-ups only read.
#pragma once
#include <cstdint>
#include <vector>

#include "server/records/chunked_array.h"
#include "server/records/growing_hash_table.h"

class BucketTable {
 public:
  static constexpr uint32_t kWays = 7;
  static constexpr uint32_t kLoad = 4;

  // Empties the table and sizes it for about n pairs before it first grows: n / kLoad
  // buckets (at least 1), the fewest it ever shrinks to.
  void reset(uint32_t n);
  uint32_t bucketCount() const { return base_ + split_; }
  uint32_t count() const { return count_; }
  // Bytes of the buckets made so far, overflow lines included.
  uint64_t bytes() const;

  // The slot under hash for which same(slot) holds, or kNoSlot.
  template <class Same>
  uint32_t find(uint32_t hash, Same&& same) const {
    for (const Bucket* b = &main_[bucketOf(hash)];; b = &overflow_[b->next - 1]) {
      for (uint32_t i = 0; i < b->count; ++i)
        if (b->hash[i] == hash && same(b->slot[i])) return b->slot[i];
      if (b->next == 0) return kNoSlot;
    }
  }
  // Asks the processor to fetch hash's bucket ahead of a look-up, insert or removal.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&main_[bucketOf(hash)]); }

  // Files slot under hash, then grows by a bucket when the table is full.
  void insert(uint32_t slot, uint32_t hash);
  // Takes slot out from under hash, then shrinks by a bucket when the table is less
  // than half full; a slot that is not there is left alone.
  void remove(uint32_t slot, uint32_t hash);
  // Asks for the buckets the next `inserts` inserts may grow into to be made ready
  // outside the owner's lock (see ChunkedArray::prepareAhead).
  void prepareAhead(uint32_t inserts);

 private:
  struct alignas(64) Bucket {
    uint32_t hash[kWays];
    uint32_t slot[kWays];
    uint32_t count;
    uint32_t next;  // overflow line number + 1; 0: none
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  uint32_t bucketOf(uint32_t hash) const { return linearBucket(hash, base_, split_); }
  // Appends a pair to bucket's chain, with an overflow line when its lines are full.
  void put(uint32_t bucket, uint32_t slot, uint32_t hash);
  uint32_t takeOverflow();
  // Takes every pair out of bucket into pairs, its overflow lines given back.
  void empty(uint32_t bucket, std::vector<uint64_t>& pairs);
  void splitOne();
  void mergeOne();

  ChunkedArray<Bucket, 15> main_;      // 2 MiB chunks; zero bytes are an empty bucket
  ChunkedArray<Bucket, 15> overflow_;  // by line number
  std::vector<uint32_t> freeOverflow_;
  uint32_t overflowMade_ = 0;
  uint32_t base_ = 1;   // buckets at the start of this doubling
  uint32_t split_ = 0;  // next bucket to split
  uint32_t count_ = 0;
  uint32_t least_ = 1;            // buckets it started with: it shrinks no further
  std::vector<uint64_t> moving_;  // the pairs of a bucket being split or merged
};
