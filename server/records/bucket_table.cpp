#include "server/records/bucket_table.h"

#include <algorithm>

namespace {

// A line's pairs and its meta word, the same for a bucket and an overflow unit.
struct LineView {
  uint32_t* slot;
  uint8_t* print;
  uint32_t* meta;
};

template <class Line>
LineView viewOf(Line& line) {
  return LineView{line.slot, line.print, &line.meta};
}

}  // namespace

void BucketTable::reset(uint32_t n) {
  main_.clear();
  spill_.clear();
  freeSpill_.clear();
  spillMade_ = 0;
  // Room for about n pairs before the first split, as a chained table of n heads.
  base_ = std::max<uint32_t>(1, static_cast<uint32_t>((static_cast<uint64_t>(n) + kLoad - 1) / kLoad));
  least_ = base_;
  split_ = 0;
  count_ = 0;
  aheadUnit_ = aheadPos_ = 0;
  aheadWait_ = false;
  main_.reserveFor(base_ - 1);
}

uint64_t BucketTable::bytes() const {
  return static_cast<uint64_t>(main_.capacity()) * sizeof(Bucket) +
         static_cast<uint64_t>(spill_.capacity()) * sizeof(Spill) + freeSpill_.capacity() * sizeof(uint32_t);
}

uint32_t BucketTable::takeSpill() {
  uint32_t unit;
  if (!freeSpill_.empty()) {
    unit = freeSpill_.back();
    freeSpill_.pop_back();
  } else {
    spill_.reserveFor(spillMade_);
    unit = spillMade_++;
  }
  spill_[unit].meta = 0;
  return unit;
}

void BucketTable::put(uint32_t bucket, uint32_t slot, uint8_t print) {
  Bucket& first = main_[bucket];
  LineView at = viewOf(first);
  uint32_t ways = kWays;
  // Lines fill from the front, so only the chain's last one has room.
  for (uint32_t next = first.meta >> kLinkShift; next != 0; next = *at.meta >> kLinkShift) {
    at = viewOf(spill_[next - 1]);
    ways = kSpillWays;
  }
  if ((*at.meta & kCountMask) == ways) {
    const uint32_t unit = takeSpill();  // the arrays never move: at stays valid
    *at.meta = (*at.meta & kCountMask) | (unit + 1) << kLinkShift;
    at = viewOf(spill_[unit]);
  }
  const uint32_t i = *at.meta & kCountMask;
  at.slot[i] = slot;
  at.print[i] = print;
  ++*at.meta;
}

void BucketTable::remove(uint32_t slot, uint32_t hash) {
  // A slot is filed once: its bucket's chain is searched by slot alone.
  LineView holder{};
  uint32_t place = 0;
  LineView last = viewOf(main_[bucketOf(hash)]);
  uint32_t* linkToLast = nullptr;  // the meta of the line before the last
  for (;;) {
    const uint32_t n = *last.meta & kCountMask;
    for (uint32_t i = 0; i < n; ++i)
      if (last.slot[i] == slot) {
        holder = last;
        place = i;
      }
    const uint32_t next = *last.meta >> kLinkShift;
    if (next == 0) break;
    linkToLast = last.meta;
    last = viewOf(spill_[next - 1]);
  }
  if (!holder.slot) return;
  // Units of the chain being fetched ahead may go, and the next bucket to split may.
  aheadUnit_ = aheadPos_ = 0;
  aheadWait_ = false;
  // The chain's last pair fills the hole, so lines stay full from the front.
  const uint32_t end = (--*last.meta) & kCountMask;
  holder.slot[place] = last.slot[end];
  holder.print[place] = last.print[end];
  if (end == 0 && linkToLast) {
    freeSpill_.push_back((*linkToLast >> kLinkShift) - 1);
    *linkToLast &= kCountMask;
  }
  --count_;
  if (bucketCount() > least_ &&
      2 * static_cast<uint64_t>(count_) < kLoad * static_cast<uint64_t>(bucketCount()))
    mergeOne();
}

void BucketTable::empty(uint32_t bucket) {
  moving_.clear();
  Bucket& first = main_[bucket];
  auto take = [this](const auto& line) {
    for (uint32_t i = 0; i < (line.meta & kCountMask); ++i)
      moving_.push_back(static_cast<uint64_t>(line.slot[i]) << 8 | line.print[i]);
  };
  take(first);
  for (uint32_t next = first.meta >> kLinkShift; next != 0;) {
    const Spill& unit = spill_[next - 1];
    take(unit);
    freeSpill_.push_back(next - 1);
    next = unit.meta >> kLinkShift;
  }
  first.meta = 0;
}

void BucketTable::mergeOne() {
  // The reverse of the last split: the newest bucket goes back into the one it came
  // from (a fingerprint does not depend on the bucket, so no hash is needed), and
  // whole chunks past the end are given back.
  if (split_ == 0) {
    base_ /= 2;
    split_ = base_;
  }
  --split_;
  empty(base_ + split_);
  for (uint64_t pair : moving_) put(split_, static_cast<uint32_t>(pair >> 8), static_cast<uint8_t>(pair));
  main_.shrinkTo(bucketCount());
  // The buckets merge in turn too: the next two are fetched now.
  if (split_ > 0) {
    __builtin_prefetch(&main_[split_ - 1]);
    __builtin_prefetch(&main_[base_ + split_ - 1]);
  }
}

void BucketTable::prepareAhead(uint32_t inserts) {
  main_.prepareAhead(bucketCount(), inserts / kLoad + 1);
  spill_.prepareAhead(spillMade_, inserts / kLoad + 1);
}
