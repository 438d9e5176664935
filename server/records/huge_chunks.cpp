#include "server/records/huge_chunks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>

// The leak checker does not look into memory mapped by hand: the chunks are named to it
// as places that hold pointers, or every record an index entry owns would look lost.
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define OMBRIX_LEAK_CHECKER 1
#endif
#endif
#ifdef OMBRIX_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<uint64_t> mapped{0};

size_t pageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* HugeChunks::map(size_t bytes) {
  bytes = pageRounded(bytes);
  // A huge page more than asked for, then the ends cut off, leaves an aligned start.
  const size_t span = bytes + kHugePage;
  void* at = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) ::munmap(at, aligned - begin);
  const uintptr_t end = aligned + bytes;
  if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  mapped.fetch_add(bytes, std::memory_order_relaxed);
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_register_root_region(reinterpret_cast<void*>(aligned), bytes);
#endif
  return reinterpret_cast<void*>(aligned);
}

void HugeChunks::unmap(void* at, size_t bytes) {
  bytes = pageRounded(bytes);
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_unregister_root_region(at, bytes);
#endif
  ::munmap(at, bytes);
  mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t HugeChunks::mappedBytes() { return mapped.load(std::memory_order_relaxed); }
