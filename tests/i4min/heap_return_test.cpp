// Giving freed heap back: bulk frees below the mark trim nothing, a count past it has
// the heap trimmed off the caller's thread, and the mark starts again afterwards.
#include "i4min/memory/heap_return.h"

#include <gtest/gtest.h>

#include "support/net_helpers.h"

namespace {

TEST(HeapReturnTest, TrimsOnceEnoughWasFreedAndCountsAgainAfter) {
  const unsigned long before = i4_heap_returns();
  i4_heap_released(kHeapReturnAfter / 2);
  i4_heap_released(kHeapReturnAfter / 4);
  EXPECT_EQ(i4_heap_returns(), before);  // nothing was scheduled
  i4_heap_released(kHeapReturnAfter / 2);  // past the mark
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 1; }, 5000));
  // The count started again: another release below the mark schedules nothing, and a
  // second one past it trims again (after the trimmer's one-second rest).
  i4_heap_released(kHeapReturnAfter / 2);
  EXPECT_EQ(i4_heap_returns(), before + 1);
  i4_heap_released(kHeapReturnAfter / 2);
  EXPECT_TRUE(waitFor([&] { return i4_heap_returns() == before + 2; }, 5000));
}

}  // namespace
