// Giving freed heap back: a large release has the heap trimmed off the caller's thread,
// small ones only once they add up, and the count starts again after a trim.
#include "i4min/memory/heap_return.h"

#include <gtest/gtest.h>

#include "support/net_helpers.h"

namespace {

TEST(HeapReturnTest, ALargeReleaseTrimsAndSmallOnesAddUpFirst) {
  const unsigned long before = i4_heap_returns();
  i4_heap_released(kHeapReturnOne / 4);
  i4_heap_released(kHeapReturnOne / 4);
  EXPECT_EQ(i4_heap_returns(), before) << "small ones alone schedule nothing";
  i4_heap_released(kHeapReturnOne);  // a large departure
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 1; }, 5000));
  // The count started again: small releases add up to the mark before the next trim
  // (which comes after the trimmer's one-second rest).
  const size_t half = kHeapReturnOne / 2;
  for (size_t freed = half; freed < kHeapReturnAfter; freed += half) i4_heap_released(half);
  EXPECT_EQ(i4_heap_returns(), before + 1);
  i4_heap_released(half);
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 2; }, 5000));
}

}  // namespace
