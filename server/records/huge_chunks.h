// HugeChunks: memory for the large chunks of the index's arrays, mapped on its own,
// aligned to 2 MiB and marked for huge pages (where the system allows them), so that
// an index of millions of elements touched at random does not miss the TLB on nearly
// every access. Its pages read as zero bytes at first. Keeps a process-wide count of
// the bytes it holds. Any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>

class HugeChunks {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;

  // bytes (rounded up to whole pages) of fresh memory; throws std::bad_alloc.
  static void* map(size_t bytes);
  // Gives back what map(bytes) gave.
  static void unmap(void* at, size_t bytes);
  // Bytes mapped and not given back, in the whole process.
  static uint64_t mappedBytes();
};
