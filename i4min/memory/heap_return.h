// Giving freed heap memory back to the system. The allocator keeps pages it has handed
// out mapped after they are freed, so a client that held many files or answers would
// leave the process that much larger after it went. From start-up (an init hook)
// blocks of kHeapMapThreshold bytes or more (large frame buffers) are mapped on their
// own and unmapped when freed, and every thread allocates from one arena; what smaller
// blocks leave behind is trimmed off the heap after a large departure, or once small
// ones add up, on a thread of its own.
// Any thread.
#pragma once
#include <cstddef>

// Blocks of this size and more get pages of their own.
constexpr size_t kHeapMapThreshold = 256 * 1024;
// The allocator's arenas, for every thread together (unless MALLOC_ARENA_MAX says).
constexpr int kHeapArenas = 1;
// One release this large (a client with thousands of files, a full send queue) has the
// heap trimmed; at most one trim a second.
constexpr size_t kHeapReturnOne = 512 * 1024;
// Smaller releases add up to this before a trim: a churn of small clients reuses what
// they free, and a trim of a large heap holds the allocator for tens of milliseconds.
constexpr size_t kHeapReturnAfter = 256 * 1024 * 1024;

// Counts bytes the caller just freed in bulk; a release of kHeapReturnOne or more, or a
// count since the last trim past kHeapReturnAfter, schedules a trim (it runs within a
// second, off the caller's thread).
void i4_heap_released(size_t bytes);
// Trims the heap now, on the calling thread (it may take tens of milliseconds with a
// large, fragmented heap).
void i4_heap_return_now();
// Trims done so far by the scheduled path (for tests).
unsigned long i4_heap_returns();
