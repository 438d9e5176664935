#include "server/records/bucket_table.h"

#include <algorithm>

void BucketTable::reset(uint32_t n) {
  main_.clear();
  overflow_.clear();
  freeOverflow_.clear();
  overflowMade_ = 0;
  // Room for about n pairs before the first split, as a chained table of n heads.
  base_ = std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(n) + kLoad - 1) / kLoad));
  least_ = base_;
  split_ = 0;
  count_ = 0;
  main_.reserveFor(base_ - 1);
}

uint64_t BucketTable::bytes() const {
  return (static_cast<uint64_t>(main_.capacity()) + overflow_.capacity()) * sizeof(Bucket) +
         freeOverflow_.capacity() * sizeof(uint32_t);
}

uint32_t BucketTable::takeOverflow() {
  uint32_t line;
  if (!freeOverflow_.empty()) {
    line = freeOverflow_.back();
    freeOverflow_.pop_back();
  } else {
    overflow_.reserveFor(overflowMade_);
    line = overflowMade_++;
  }
  overflow_[line].count = 0;
  overflow_[line].next = 0;
  return line;
}

void BucketTable::put(uint32_t bucket, uint32_t slot, uint32_t hash) {
  Bucket* at = &main_[bucket];
  while (at->count == kWays) {
    if (at->next == 0) {
      const uint32_t line = takeOverflow();  // the arrays never move: at stays valid
      at->next = line + 1;
      at = &overflow_[line];
      break;
    }
    at = &overflow_[at->next - 1];
  }
  at->hash[at->count] = hash;
  at->slot[at->count] = slot;
  ++at->count;
}

void BucketTable::insert(uint32_t slot, uint32_t hash) {
  put(bucketOf(hash), slot, hash);
  if (++count_ > kLoad * static_cast<uint64_t>(bucketCount()) && bucketCount() < 0x80000000u) splitOne();
}

void BucketTable::remove(uint32_t slot, uint32_t hash) {
  Bucket* holder = nullptr;
  uint32_t place = 0;
  Bucket* last = &main_[bucketOf(hash)];
  Bucket* beforeLast = nullptr;
  for (;;) {
    for (uint32_t i = 0; i < last->count; ++i)
      if (last->slot[i] == slot && last->hash[i] == hash) {
        holder = last;
        place = i;
      }
    if (last->next == 0) break;
    beforeLast = last;
    last = &overflow_[last->next - 1];
  }
  if (!holder) return;
  // The chain's last pair fills the hole, so lines stay full from the front.
  --last->count;
  holder->hash[place] = last->hash[last->count];
  holder->slot[place] = last->slot[last->count];
  if (last->count == 0 && beforeLast) {
    freeOverflow_.push_back(beforeLast->next - 1);
    beforeLast->next = 0;
  }
  --count_;
  if (bucketCount() > least_ &&
      2 * static_cast<uint64_t>(count_) < kLoad * static_cast<uint64_t>(bucketCount()))
    mergeOne();
}

void BucketTable::empty(uint32_t bucket, std::vector<uint64_t>& pairs) {
  Bucket& first = main_[bucket];
  auto take = [&pairs](const Bucket& b) {
    for (uint32_t i = 0; i < b.count; ++i)
      pairs.push_back(static_cast<uint64_t>(b.hash[i]) << 32 | b.slot[i]);
  };
  take(first);
  for (uint32_t next = first.next; next != 0;) {
    const Bucket& line = overflow_[next - 1];
    take(line);
    freeOverflow_.push_back(next - 1);
    next = line.next;
  }
  first.count = 0;
  first.next = 0;
}

void BucketTable::splitOne() {
  const uint32_t from = split_;
  const uint32_t to = base_ + split_;
  main_.reserveFor(to);
  moving_.clear();
  empty(from, moving_);
  const uint64_t wide = 2ull * base_;
  for (uint64_t pair : moving_) {
    const auto hash = static_cast<uint32_t>(pair >> 32);
    put(static_cast<uint32_t>(hash % wide), static_cast<uint32_t>(pair), hash);
  }
  if (++split_ == base_) {
    base_ *= 2;
    split_ = 0;
  }
  // The buckets split in turn: the one a few splits on is fetched now.
  if (split_ + 4 < base_) __builtin_prefetch(&main_[split_ + 4]);
}

void BucketTable::mergeOne() {
  // The reverse of the last split: the newest bucket goes back into the one it came
  // from, and whole chunks past the end are given back.
  if (split_ == 0) {
    base_ /= 2;
    split_ = base_;
  }
  --split_;
  const uint32_t into = split_;
  const uint32_t from = base_ + split_;
  moving_.clear();
  empty(from, moving_);
  for (uint64_t pair : moving_) put(into, static_cast<uint32_t>(pair), static_cast<uint32_t>(pair >> 32));
  main_.shrinkTo(bucketCount());
}

void BucketTable::prepareAhead(uint32_t inserts) {
  main_.prepareAhead(bucketCount(), inserts / kLoad + 1);
  overflow_.prepareAhead(overflowMade_, inserts / kLoad + 1);
}
