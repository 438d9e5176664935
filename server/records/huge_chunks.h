// HugeChunks: memory for the large chunks of the index's arrays, mapped on its own,
// aligned to 2 MiB and marked for huge pages (where the system allows them), so that
// an index of millions of elements touched at random does not miss the TLB on nearly
// every access. Its pages read as zero bytes at first. Keeps a process-wide count of
// the bytes it holds, and a spare chunk of each size asked for, made ready outside the
// callers' locks: a chunk taken under the index lock then costs no page clearing
// there (at millions of records the system clears a fresh 2 MiB page in one to
// several milliseconds). Any thread may call.
#pragma once
#include <cstddef>
#include <cstdint>

class HugeChunks {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;
  // Spares are made only once the chunks handed out add up to this much (by default).
  static constexpr uint64_t kSparesFrom = uint64_t{64} << 20;

  // bytes (rounded up to whole pages) of zeroed memory: the spare of that size when one
  // is ready, else fresh pages; throws std::bad_alloc.
  static void* map(size_t bytes);
  // Gives back what map(bytes) gave.
  static void unmap(void* at, size_t bytes);
  // Makes ready, with its pages in memory, one spare chunk of every size map() handed
  // out since the last call and has none ready (once kSparesFrom bytes are handed
  // out). For callers about to take a lock under which they may need chunks; costs
  // nothing when no spare is wanted.
  static void prepareSpares();
  // Changes that threshold (tests).
  static void setSparesFrom(uint64_t bytes);
  // Bytes mapped and handed out, not given back, in the whole process.
  static uint64_t mappedBytes();
  // Bytes of the spares made ready and not yet handed out.
  static uint64_t spareBytes();
};
