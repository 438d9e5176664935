// HugeChunks: memory for the large chunks of the index's arrays, mapped on its own and
// aligned to 2 MiB for huge pages (where the system allows them), so that an index of
// millions of elements touched at random does not miss the TLB on nearly every access.
// A chunk is in huge pages from its first touch, or comes in ordinary pages that are
// marked to be folded into huge pages by the system in the background once they are in
// memory: on a virtual machine whose host takes back the guest's free 2 MiB blocks, a
// fresh huge page costs the filling thread ten times what the same bytes cost in
// ordinary pages. Its pages read as zero bytes at first. Keeps a process-wide count of
// the bytes it holds. Owners that grow under a lock say ahead what they will need (a
// chunk, or pages of one they hold), and a caller about to take that lock has it made
// ready first: the pages are then cleared outside the lock, not under it. Any thread
// may call.
#pragma once
#include <cstddef>
#include <cstdint>

class HugeChunks {
 public:
  static constexpr size_t kHugePage = size_t{2} << 20;

  // bytes (rounded up to whole pages) of zeroed memory: a spare of that size when one
  // is ready, else fresh pages; throws std::bad_alloc.
  // hugeAtOnce: pages come in as huge pages when first touched; else as ordinary pages,
  // those brought in by prepare() marked to be folded into huge pages later.
  static void* map(size_t bytes, bool hugeAtOnce = true);
  // Gives back what map(bytes) gave.
  static void unmap(void* at, size_t bytes);
  // Asks for a chunk of bytes to be ready at the next prepare(), its first huge page in
  // memory: for an owner (any address that names it) that will map one within its
  // next steps. A wish lasts until that prepare(); owners repeat it while it holds, so
  // that the spares ready of a size match the owners that still wait for one.
  static void wantChunk(size_t bytes, bool hugeAtOnce, const void* owner);
  // Asks for bytes at offset in a chunk handed out to be brought into memory at the
  // next prepare(), without changing what they hold; skipped when the chunk was given
  // back in between.
  static void wantResident(void* chunk, size_t offset, size_t bytes);
  // Does what was asked since the last call: makes the spares wished for (one for each
  // owner that asked, less those of that size ready) and brings the pages asked for
  // into memory. For callers about to take a lock under which they grow; costs
  // nothing when nothing was asked.
  static void prepare();
  // Bytes mapped and handed out, not given back, in the whole process.
  static uint64_t mappedBytes();
  // Bytes of the spares made ready and not yet handed out.
  static uint64_t spareBytes();
  // Chunks handed out with no spare ready: their pages came in as first touched,
  // under the caller's lock if it held one.
  static uint64_t freshMaps();
};
