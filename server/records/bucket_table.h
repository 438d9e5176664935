// BucketTable: a hash table of 32-bit slots under their 32-bit hashes that grows one
// bucket at a time as it fills (linear hashing), so no insert rehashes the whole
// table. A bucket is one cache line of up to twelve slots, each with an 8-bit
// fingerprint of its hash instead of the hash (a second mix of it, not the bits that
// choose the bucket), with a link to overflow units of five more in half a line: a
// look-up, an insert or a removal reads about one line (at millions of elements a
// chain through the elements costs a cache miss a step), and a false fingerprint match
// (one compare in 256) costs the owner one comparison of its element. Keeps about ten
// pairs a bucket, some 7 bytes a pair, and shrinks a bucket at a time when it holds
// fewer than half that (a client with many files left), down to the count it started
// with. A split needs the full hashes of the pairs it moves: the owner gives them
// (hashOf), and is asked to fetch the elements of the next bucket to split while the
// inserts before that split run (fetch), so the split finds them in the cache. No
// lock: owners lock; look-ups only read.
#pragma once
#include <cstdint>
#include <vector>

#include "server/records/chunked_array.h"
#include "server/records/growing_hash_table.h"

class BucketTable {
 public:
  static constexpr uint32_t kWays = 12;      // pairs in a bucket's line
  static constexpr uint32_t kSpillWays = 5;  // pairs in an overflow unit
  static constexpr uint32_t kLoad = 10;

  // The fingerprint kept of hash. The bucket is hash modulo the bucket count; the top
  // bits of an odd multiple of hash vary across the hashes of one bucket.
  static uint8_t fingerprint(uint32_t hash) { return static_cast<uint8_t>((hash * 0x9E3779B1u) >> 24); }

  // Empties the table and sizes it for about n pairs before it first grows: n / kLoad
  // buckets (at least 1), the fewest it ever shrinks to.
  void reset(uint32_t n);
  uint32_t bucketCount() const { return base_ + split_; }
  uint32_t count() const { return count_; }
  // Bytes of the buckets made so far, overflow units included.
  uint64_t bytes() const;

  // The slot under hash for which same(slot) holds, or kNoSlot. same is asked only of
  // slots whose fingerprint matches hash's.
  template <class Same>
  uint32_t find(uint32_t hash, Same&& same) const {
    const uint8_t print = fingerprint(hash);
    const Bucket& b = main_[bucketOf(hash)];
    const uint32_t n = b.meta & kCountMask;
    for (uint32_t i = 0; i < n; ++i)
      if (b.print[i] == print && same(b.slot[i])) return b.slot[i];
    for (uint32_t next = b.meta >> kLinkShift; next != 0;) {
      const Spill& s = spill_[next - 1];
      const uint32_t m = s.meta & kCountMask;
      for (uint32_t i = 0; i < m; ++i)
        if (s.print[i] == print && same(s.slot[i])) return s.slot[i];
      next = s.meta >> kLinkShift;
    }
    return kNoSlot;
  }
  // Asks the processor to fetch hash's bucket ahead of a look-up, insert or removal.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&main_[bucketOf(hash)]); }
  // Then its first overflow unit, once the bucket's line is in (a few prefetches on):
  // a quarter of the buckets have one, and an insert or a removal reads the chain to
  // its end.
  [[gnu::always_inline]] void prefetchChain(uint32_t hash) const {
    if (const uint32_t next = main_[bucketOf(hash)].meta >> kLinkShift) __builtin_prefetch(&spill_[next - 1]);
  }

  // Files slot under hash, then grows by a bucket when the table is full. The split
  // asks hashOf(slot) for the hash of each slot it moves; each insert asks fetch(slot)
  // for up to two slots of the bucket to split next (to have the owner prefetch what
  // hashOf will read). Both are asked only of slots in the table.
  template <class HashOf, class Fetch>
  void insert(uint32_t slot, uint32_t hash, HashOf&& hashOf, Fetch&& fetch) {
    put(bucketOf(hash), slot, fingerprint(hash));
    if (++count_ > kLoad * static_cast<uint64_t>(bucketCount()) && bucketCount() < 0x80000000u) {
      splitOne(hashOf);
      startAhead();
    }
    fetchPairsAhead(fetch);
  }
  // Takes slot out from under hash, then shrinks by a bucket when the table is less
  // than half full; a slot that is not there is left alone.
  void remove(uint32_t slot, uint32_t hash);
  // Asks for the buckets the next `inserts` inserts may grow into to be made ready
  // outside the owner's lock (see ChunkedArray::prepareAhead).
  void prepareAhead(uint32_t inserts);

 private:
  // meta: the pairs held in the low bits, the overflow unit number + 1 above (0: none).
  static constexpr uint32_t kLinkShift = 4;
  static constexpr uint32_t kCountMask = (1u << kLinkShift) - 1;
  struct alignas(64) Bucket {
    uint32_t slot[kWays];
    uint8_t print[kWays];
    uint32_t meta;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");
  struct alignas(32) Spill {
    uint32_t slot[kSpillWays];
    uint8_t print[kSpillWays];
    uint32_t meta;
  };
  static_assert(sizeof(Spill) == 32, "an overflow unit is half a cache line");

  uint32_t bucketOf(uint32_t hash) const { return linearBucket(hash, base_, split_); }
  // Appends a pair to bucket's chain, with an overflow unit when its lines are full.
  void put(uint32_t bucket, uint32_t slot, uint8_t print);
  uint32_t takeSpill();
  // Takes every pair (slot << 8 | fingerprint) out of bucket into moving_, its
  // overflow units given back.
  void empty(uint32_t bucket);

  template <class HashOf>
  void splitOne(HashOf& hashOf) {
    const uint32_t from = split_;
    main_.reserveFor(base_ + split_);
    empty(from);
    const uint64_t wide = 2ull * base_;
    for (uint64_t pair : moving_) {
      const auto slot = static_cast<uint32_t>(pair >> 8);
      put(static_cast<uint32_t>(hashOf(slot) % wide), slot, static_cast<uint8_t>(pair));
    }
    if (++split_ == base_) {
      base_ *= 2;
      split_ = 0;
    }
  }
  // The buckets split in turn, some ten inserts apart. From a split on, each insert
  // asks the owner to fetch the elements of two more pairs of the next bucket to
  // split, so that they are in the cache by its split without a burst of fetches that
  // would stall on the processor's few outstanding misses. Each line of that bucket
  // is fetched an insert before its pairs are read (an insert touches enough memory
  // to push out what was fetched many inserts before). Inlined: GCC 12 takes a
  // function that only prefetches for one without effects and drops the call.
  [[gnu::always_inline]] void startAhead() {
    __builtin_prefetch(&main_[split_]);
    if (base_ + split_ < main_.capacity())
      __builtin_prefetch(&main_[base_ + split_], 1);  // where it splits to
    aheadUnit_ = 0;
    aheadPos_ = 0;
    aheadWait_ = true;
  }
  template <class Fetch>
  [[gnu::always_inline]] void fetchPairsAhead(Fetch& fetch) {
    if (aheadWait_) {
      aheadWait_ = false;
      return;
    }
    for (uint32_t fetched = 0; fetched < 2; ++fetched) {
      const Spill* unit = aheadUnit_ == 0 ? nullptr : &spill_[aheadUnit_ - 1];
      const uint32_t meta = unit ? unit->meta : main_[split_].meta;
      if (aheadPos_ < (meta & kCountMask)) {
        fetch(unit ? unit->slot[aheadPos_] : main_[split_].slot[aheadPos_]);
        ++aheadPos_;
        continue;
      }
      if ((meta >> kLinkShift) != 0) {
        aheadUnit_ = meta >> kLinkShift;
        aheadPos_ = 0;
        __builtin_prefetch(&spill_[aheadUnit_ - 1]);
        aheadWait_ = true;
      }
      return;
    }
  }
  void mergeOne();

  ChunkedArray<Bucket, 15> main_;  // 2 MiB chunks; zero bytes are an empty bucket
  ChunkedArray<Spill, 15> spill_;  // 1 MiB chunks, by unit number
  std::vector<uint32_t> freeSpill_;
  uint32_t spillMade_ = 0;
  uint32_t base_ = 1;   // buckets at the start of this doubling
  uint32_t split_ = 0;  // next bucket to split
  uint32_t count_ = 0;
  uint32_t least_ = 1;            // buckets it started with: it shrinks no further
  std::vector<uint64_t> moving_;  // the pairs of a bucket being split or merged
  // The next pair of bucket split_ whose element is to be fetched: in its line
  // (aheadUnit_ 0) or an overflow unit (number + 1). A removal starts it over.
  uint32_t aheadUnit_ = 0;
  uint32_t aheadPos_ = 0;
  bool aheadWait_ = false;  // the line is on its way: its pairs are read an insert on
};
