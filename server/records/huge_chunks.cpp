#include "server/records/huge_chunks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <unordered_map>
#include <vector>

#include "i4min/thread/critical_section.h"
#include "server/records/leak_checker.h"

namespace {

std::atomic<uint64_t> mapped{0};
std::atomic<uint64_t> spare{0};
std::atomic<uint64_t> fresh{0};

size_t pageRounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Fresh zero pages, aligned to a huge page; marked for huge pages only when asked
// (hugeAtOnce). Else they come in as ordinary pages and are marked once they are in
// (see bringIn), for the system to fold into huge pages in the background: on a
// virtual machine whose host takes back the guest's free 2 MiB blocks, a fresh huge
// page costs ten times what the same bytes in ordinary pages cost (the host backs it
// anew), and the guest's ordinary pages mostly come from memory the host still backs.
void* mapFresh(size_t bytes, bool hugeAtOnce) {
  // A huge page more than asked for, then the ends cut off, leaves an aligned start.
  const size_t span = bytes + HugeChunks::kHugePage;
  void* at = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t aligned = (begin + HugeChunks::kHugePage - 1) & ~(HugeChunks::kHugePage - 1);
  if (aligned > begin) ::munmap(at, aligned - begin);
  const uintptr_t end = aligned + bytes;
  if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
  if (hugeAtOnce) (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// Has the system clear and map pages now, leaving what they hold as it is.
bool populate(void* at, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  return ::madvise(at, bytes, MADV_POPULATE_WRITE) == 0;
#else
  (void)at;
  (void)bytes;
  return false;
#endif
}

// Brings pages in and marks the whole huge pages among them for huge pages, so that the
// system's background folding (khugepaged) may turn them into huge pages without
// filling pages nobody touched: only pages in memory are marked. Gives false when the
// pages could not be brought in (then nothing is marked).
bool bringIn(void* at, size_t bytes) {
  if (!populate(at, bytes)) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(at);
  const uintptr_t from = (begin + HugeChunks::kHugePage - 1) & ~(HugeChunks::kHugePage - 1);
  const uintptr_t to = (begin + bytes) & ~(HugeChunks::kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  return true;
}

// The same for a fresh chunk nobody holds yet: on older systems a write to each page.
void faultInFresh(void* at, size_t bytes) {
  if (bringIn(at, bytes)) return;
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t off = 0; off < bytes; off += page) static_cast<volatile char*>(at)[off] = 0;
}

struct Spare {
  size_t bytes;
  bool hugeAtOnce;
  void* at;
};
struct Wish {
  size_t bytes;
  bool hugeAtOnce;
  const void* owner;
};
struct Range {
  char* chunk;
  uint64_t mapping;  // which mapping of that address (see Wishes::handedOut)
  size_t offset;
  size_t bytes;
};

// The spares ready and what owners asked for.
class Wishes {
 public:
  // Most spares of one size made ready at once: an index grows four arrays of 2 MiB
  // chunks; indexes made and left unused (tests) do not pile up spares.
  static constexpr uint32_t kMostOfASize = 4;

  // Takes a ready spare of bytes, or null.
  void* take(size_t bytes, bool hugeAtOnce) {
    if (spare.load(std::memory_order_relaxed) == 0) return nullptr;
    i4_lock guard(lock_);
    for (size_t i = 0; i < ready_.size(); ++i)
      if (ready_[i].bytes == bytes && ready_[i].hugeAtOnce == hugeAtOnce) {
        void* at = ready_[i].at;
        ready_[i] = ready_.back();
        ready_.pop_back();
        spare.fetch_sub(bytes, std::memory_order_relaxed);
        return at;
      }
    return nullptr;
  }
  void wantChunk(size_t bytes, bool hugeAtOnce, const void* owner) {
    i4_lock guard(lock_);
    uint32_t ofThisSize = 0;
    for (const Wish& w : chunks_)
      if (w.bytes == bytes && w.hugeAtOnce == hugeAtOnce) {
        if (w.owner == owner) return;
        ++ofThisSize;
      }
    if (ofThisSize >= kMostOfASize) return;
    chunks_.push_back(Wish{bytes, hugeAtOnce, owner});
    wanted_.store(true, std::memory_order_release);
  }
  void wantResident(void* chunk, size_t offset, size_t bytes) {
    i4_lock guard(lock_);
    const auto live = live_.find(chunk);
    if (live == live_.end()) return;
    ranges_.push_back(Range{static_cast<char*>(chunk), live->second, offset, bytes});
    wanted_.store(true, std::memory_order_release);
  }
  // The chunks handed out, for telling whether a wished range is still there: a chunk
  // mapped anew at the same address is another.
  void handedOut(void* chunk) {
    i4_lock guard(lock_);
    live_[chunk] = ++mappings_;
  }
  void givenBack(void* chunk) {
    i4_lock guard(lock_);
    live_.erase(chunk);
  }
  void prepare() {
    if (!wanted_.load(std::memory_order_acquire)) return;
    std::vector<Spare> make;
    std::vector<Range> ranges;
    {
      i4_lock guard(lock_);
      wanted_.store(false, std::memory_order_relaxed);
      // Each wish takes a spare of its size that is ready, or asks for one to be made.
      std::vector<Spare> unclaimed = ready_;
      for (const Wish& w : chunks_) {
        const auto ready = std::find_if(unclaimed.begin(), unclaimed.end(), [&w](const Spare& s) {
          return s.bytes == w.bytes && s.hugeAtOnce == w.hugeAtOnce;
        });
        if (ready != unclaimed.end())
          unclaimed.erase(ready);
        else
          make.push_back(Spare{w.bytes, w.hugeAtOnce, nullptr});
      }
      chunks_.clear();
      // Ranges of chunks given back since they were asked for are dropped.
      for (const Range& r : ranges_) {
        const auto live = live_.find(r.chunk);
        if (live != live_.end() && live->second == r.mapping) ranges.push_back(r);
      }
      ranges_.clear();
    }
    // Done outside the lock: clearing the pages is the slow part.
    for (Spare& s : make) {
      try {
        s.at = mapFresh(s.bytes, s.hugeAtOnce);
      } catch (const std::bad_alloc&) {
        break;  // a spare is a help, not a need: the chunk itself is mapped when taken
      }
      faultInFresh(s.at, s.bytes < HugeChunks::kHugePage ? s.bytes : HugeChunks::kHugePage);
      i4_lock guard(lock_);
      ready_.push_back(s);
      spare.fetch_add(s.bytes, std::memory_order_relaxed);
    }
    // A chunk given back from here on costs nothing worse than pages brought in (and
    // marked) that nobody asked for, or a call that fails: neither changes a byte.
    for (const Range& r : ranges) (void)bringIn(r.chunk + r.offset, r.bytes);
  }

 private:
  i4_critical_section lock_;
  std::vector<Spare> ready_ I4_GUARDED_BY(lock_);
  std::vector<Wish> chunks_ I4_GUARDED_BY(lock_);
  std::vector<Range> ranges_ I4_GUARDED_BY(lock_);
  std::unordered_map<void*, uint64_t> live_ I4_GUARDED_BY(lock_);
  uint64_t mappings_ I4_GUARDED_BY(lock_) = 0;
  std::atomic<bool> wanted_{false};
};

Wishes& wishes() {
  static Wishes* all = new Wishes;  // never destroyed: chunks may be freed at exit
  return *all;
}

}  // namespace

void* HugeChunks::map(size_t bytes, bool hugeAtOnce) {
  bytes = pageRounded(bytes);
  void* at = wishes().take(bytes, hugeAtOnce);
  if (!at) {
    at = mapFresh(bytes, hugeAtOnce);
    fresh.fetch_add(1, std::memory_order_relaxed);
  }
  wishes().handedOut(at);
  mapped.fetch_add(bytes, std::memory_order_relaxed);
  // The chunks hold pointers (an entry's records): the checker is told to look there.
  leak_checker::rootAdded(at, bytes);
  return at;
}

void HugeChunks::unmap(void* at, size_t bytes) {
  bytes = pageRounded(bytes);
  leak_checker::rootRemoved(at, bytes);
  wishes().givenBack(at);
  ::munmap(at, bytes);
  mapped.fetch_sub(bytes, std::memory_order_relaxed);
}

void HugeChunks::wantChunk(size_t bytes, bool hugeAtOnce, const void* owner) {
  wishes().wantChunk(pageRounded(bytes), hugeAtOnce, owner);
}

void HugeChunks::wantResident(void* chunk, size_t offset, size_t bytes) {
  wishes().wantResident(chunk, offset, bytes);
}

void HugeChunks::prepare() { wishes().prepare(); }

uint64_t HugeChunks::mappedBytes() { return mapped.load(std::memory_order_relaxed); }

uint64_t HugeChunks::spareBytes() { return spare.load(std::memory_order_relaxed); }

uint64_t HugeChunks::freshMaps() { return fresh.load(std::memory_order_relaxed); }
