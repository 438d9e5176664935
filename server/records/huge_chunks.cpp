#include "server/records/huge_chunks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "i4min/thread/critical_section.h"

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
std::atomic<uint64_t> spare{0};
std::atomic<uint64_t> sparesFrom{HugeChunks::kSparesFrom};

size_t pageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Fresh zero pages, aligned to a huge page and marked for huge pages.
void* mapFresh(size_t bytes) {
  // A huge page more than asked for, then the ends cut off, leaves an aligned start.
  const size_t span = bytes + HugeChunks::kHugePage;
  void* at = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (begin + HugeChunks::kHugePage - 1) & ~(HugeChunks::kHugePage - 1);
  if (aligned > begin) ::munmap(at, aligned - begin);
  const uintptr_t end = aligned + bytes;
  if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Has the system clear and map every page of a fresh chunk now.
void faultIn(void* at, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (::madvise(at, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older systems: a write to each page does the same.
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t off = 0; off < bytes; off += page) static_cast<volatile char*>(at)[off] = 0;
}

struct Spare {
  size_t bytes;
  void* at;  // null: wanted, not made yet
};

// The sizes handed out, each with its spare (or a wish for one).
class Spares {
 public:
  // Takes the ready spare of bytes, or null; either way one is wanted again.
  void* take(size_t bytes) {
    i4_lock guard(lock_);
    for (Spare& s : spares_)
      if (s.bytes == bytes) {
        void* at = s.at;
        s.at = nullptr;
        if (at) spare.fetch_sub(bytes, std::memory_order_relaxed);
        wanted_.store(true, std::memory_order_release);
        return at;
      }
    spares_.push_back(Spare{bytes, nullptr});
    wanted_.store(true, std::memory_order_release);
    return nullptr;
  }
  void prepare() {
    if (!wanted_.load(std::memory_order_acquire)) return;
    // A small index makes few chunks: its spares would be most of what it holds.
    if (mapped.load(std::memory_order_relaxed) < sparesFrom.load(std::memory_order_relaxed)) return;
    std::vector<size_t> sizes;
    {
      i4_lock guard(lock_);
      wanted_.store(false, std::memory_order_relaxed);
      for (const Spare& s : spares_)
        if (!s.at) sizes.push_back(s.bytes);
    }
    // Made outside the lock: clearing the pages is the slow part.
    for (size_t bytes : sizes) {
      void* at = nullptr;
      try {
        at = mapFresh(bytes);
      } catch (const std::bad_alloc&) {
        return;  // a spare is a help, not a need: the chunk itself is mapped when taken
      }
      faultIn(at, bytes);
      bool kept = false;
      {
        i4_lock guard(lock_);
        for (Spare& s : spares_)
          if (s.bytes == bytes && !s.at) {
            s.at = at;
            kept = true;
            spare.fetch_add(bytes, std::memory_order_relaxed);
            break;
          }
      }
      if (!kept) ::munmap(at, bytes);  // another thread made it first
    }
  }

 private:
  i4_critical_section lock_;
  std::vector<Spare> spares_ I4_GUARDED_BY(lock_);
  std::atomic<bool> wanted_{false};
};

Spares& spares() {
  static Spares* all = new Spares;  // never destroyed: chunks may be freed at exit
  return *all;
}

}  // namespace

void* HugeChunks::map(size_t bytes) {
  bytes = pageRounded(bytes);
  void* at = spares().take(bytes);
  if (!at) at = mapFresh(bytes);
  mapped.fetch_add(bytes, std::memory_order_relaxed);
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_register_root_region(at, bytes);
#endif
  return at;
}

void HugeChunks::unmap(void* at, size_t bytes) {
  bytes = pageRounded(bytes);
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_unregister_root_region(at, bytes);
#endif
  ::munmap(at, bytes);
  mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

void HugeChunks::prepareSpares() { spares().prepare(); }

void HugeChunks::setSparesFrom(uint64_t bytes) { sparesFrom.store(bytes, std::memory_order_relaxed); }

uint64_t HugeChunks::mappedBytes() { return mapped.load(std::memory_order_relaxed); }

uint64_t HugeChunks::spareBytes() { return spare.load(std::memory_order_relaxed); }
