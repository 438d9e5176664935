// GrowingHashTable: the bucket heads of a chained hash table that grows one bucket at
// a time as it fills (linear hashing), so every insert costs about the same and no
// insert rehashes the whole table. The chains run through the owner's elements, named
// by 32-bit slots: the owner gives each element's link and 32-bit hash through Chain
// (uint32_t& link(uint32_t slot), uint32_t hashOf(uint32_t slot) const). A Chain that
// also gives a back link (uint32_t& back(uint32_t slot)) makes the chains doubly
// linked, so a removal unlinks in place instead of walking its bucket: at millions of
// elements every step of such a walk is a cache miss. Starts with the bucket count it
// is given and keeps about one element a bucket. No lock: owners lock; lookups only
// read.
#pragma once
#include <concepts>
#include <cstdint>

#include "server/records/chunked_array.h"

constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

// A well-spread 64-bit mix (the finaliser of MurmurHash3), for the tables' own hashes.
inline uint64_t mixHash64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// The bucket of hash in a table grown by linear hashing to base + split buckets: those
// below split are split in this doubling already, so they take the wider remainder.
inline uint32_t linearBucket(uint32_t hash, uint32_t base, uint32_t split) {
  uint32_t b = hash % base;
  if (b < split) b = static_cast<uint32_t>(hash % (2ull * base));
  return b;
}

// kHeadBits sizes the chunks of bucket heads: a big table takes 19 (2 MiB chunks, in
// huge pages).
template <class Chain, unsigned kHeadBits = 16>
class GrowingHashTable {
  static constexpr bool kBackLinks = requires(Chain & c, uint32_t slot) {
    { c.back(slot) } -> std::same_as<uint32_t&>;
  };

 public:
  explicit GrowingHashTable(Chain& chain) : chain_(chain) {}

  // Empties the table and gives it n buckets to start with (at least 1).
  void reset(uint32_t n) {
    heads_.clear();
    base_ = n ? n : 1;
    split_ = 0;
    count_ = 0;
    ensureBuckets(base_);
  }
  uint32_t bucketCount() const { return base_ + split_; }
  uint32_t count() const { return count_; }
  // Bytes of the bucket heads made so far (they come in chunks).
  uint64_t headBytes() const { return static_cast<uint64_t>(heads_.capacity()) * sizeof(uint32_t); }

  // The first slot of the chain that holds hash (then follow link), or kNoSlot.
  uint32_t head(uint32_t hash) const { return firstOf(bucketOf(hash)); }

  // Asks the processor to fetch hash's bucket head ahead of a lookup.
  void prefetch(uint32_t hash) const { __builtin_prefetch(&heads_[bucketOf(hash)]); }

  // Files slot, whose hash is hash, then grows by a bucket when the table is full.
  void insert(uint32_t slot, uint32_t hash) {
    push(bucketOf(hash), slot);
    if (++count_ > bucketCount() && bucketCount() < 0x80000000u) split();
  }
  // Asks for the bucket heads the next `inserts` inserts will split into to be made
  // ready outside the owner's lock (see ChunkedArray::prepareAhead).
  void prepareAhead(uint32_t inserts) { heads_.prepareAhead(bucketCount(), inserts); }
  // Unlinks slot from its chain; the element keeps its data. With back links slot must
  // be in the table; without, a slot that is not is left alone.
  void remove(uint32_t slot, uint32_t hash) {
    if constexpr (kBackLinks) {
      const uint32_t before = chain_.back(slot);
      const uint32_t after = chain_.link(slot);
      if (before == kNoSlot)
        setFirst(bucketOf(hash), after);
      else
        chain_.link(before) = after;
      if (after != kNoSlot) chain_.back(after) = before;
    } else {
      const uint32_t bucket = bucketOf(hash);
      uint32_t at = firstOf(bucket);
      if (at == slot) {
        setFirst(bucket, chain_.link(slot));
      } else {
        while (at != kNoSlot && chain_.link(at) != slot) at = chain_.link(at);
        if (at == kNoSlot) return;
        chain_.link(at) = chain_.link(slot);
      }
    }
    --count_;
  }

 private:
  uint32_t bucketOf(uint32_t hash) const { return linearBucket(hash, base_, split_); }
  // Fresh chunks of heads are zero bytes, which is what an empty bucket holds: a
  // doubling table writes none of its new heads under the owner's lock.
  void ensureBuckets(uint32_t n) { heads_.reserveFor(n - 1); }
  // A bucket's head holds its first slot plus one (kNoSlot wraps to 0, an empty bucket).
  uint32_t firstOf(uint32_t bucket) const { return heads_[bucket] - 1; }
  void setFirst(uint32_t bucket, uint32_t slot) { heads_[bucket] = slot + 1; }
  // Puts slot at the front of bucket's chain.
  void push(uint32_t bucket, uint32_t slot) {
    const uint32_t first = firstOf(bucket);
    chain_.link(slot) = first;
    if constexpr (kBackLinks) {
      chain_.back(slot) = kNoSlot;
      if (first != kNoSlot) chain_.back(first) = slot;
    }
    setFirst(bucket, slot);
  }
  // Splits bucket split_ into itself and split_ + base_.
  void split() {
    const uint32_t from = split_;
    const uint32_t to = base_ + split_;
    ensureBuckets(to + 1);
    uint32_t slot = firstOf(from);
    setFirst(from, kNoSlot);
    setFirst(to, kNoSlot);
    const uint64_t wide = 2ull * base_;
    while (slot != kNoSlot) {
      const uint32_t next = chain_.link(slot);
      push(static_cast<uint32_t>(chain_.hashOf(slot) % wide), slot);
      slot = next;
    }
    if (++split_ == base_) {
      base_ *= 2;
      split_ = 0;
    }
    // The buckets split in turn: the chain a few splits on is fetched now, as its
    // elements lie anywhere in the owner's arena.
    const uint32_t ahead = split_ + kSplitAhead;
    if (ahead < base_) {
      const uint32_t first = firstOf(ahead);
      if (first != kNoSlot) __builtin_prefetch(&chain_.link(first));
    }
  }
  static constexpr uint32_t kSplitAhead = 4;

  Chain& chain_;
  ChunkedArray<uint32_t, kHeadBits> heads_;
  uint32_t base_ = 1;   // buckets at the start of this doubling
  uint32_t split_ = 0;  // next bucket to split
  uint32_t count_ = 0;
};
