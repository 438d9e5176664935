#include "i4min/memory/heap_return.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "i4min/thread/thread.h"

namespace {

// A fixed threshold also turns off the allocator's own rising one, which after the
// first large free would serve later frame buffers from the heap and keep them there.
// One arena for every thread: with an arena a thread, each arena a worker came to use
// kept its own leftovers after a trim (a large departure left 5-11 % more resident
// than before it, against 4-6 % with one); the threads' caches keep the one arena's
// lock off most allocations. MALLOC_ARENA_MAX in the environment still decides.
class heap_hook : public i4_init_hook {
 public:
  int priority() override { return 0; }
  void init() override {
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMapThreshold));
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kHeapArenas);
  }
};

heap_hook g_heap_hook;

// The trimming thread, started at start-up (or at the first trim scheduled, before
// start-up ran); never stopped (it may be waiting while the process ends), so its
// state is never destroyed either. When the thread cannot be made (no memory or
// threads left), trims run on the thread that asked, rather than fail it.
struct Trimmer {
  std::mutex lock;
  std::condition_variable wake;
  bool wanted = false;
  bool started = false;
  bool failed = false;  // the thread could not be made: trims run inline
  std::atomic<size_t> freed{0};
  std::atomic<unsigned long> done{0};

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return wanted; });
      wanted = false;
      guard.unlock();
      malloc_trim(0);
      done.fetch_add(1);
      // At most one trim a second: a request meanwhile waits for the next turn.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      guard.lock();
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

// Lock held: starts the thread once; false when it could not be made.
bool startTrimmer(Trimmer& t) {
  if (t.started) return true;
  if (t.failed) return false;
  try {
    std::thread([&t] { t.run(); }).detach();
    t.started = true;
  } catch (const std::exception&) {
    t.failed = true;
  }
  return t.started;
}

// Made with the other start-up hooks, so that a trim later never has to make a thread
// while memory is short.
class trimmer_hook : public i4_init_hook {
 public:
  int priority() override { return 0; }
  void init() override {
    Trimmer& t = trimmer();
    std::lock_guard<std::mutex> guard(t.lock);
    startTrimmer(t);
  }
};

trimmer_hook g_trimmer_hook;

}  // namespace

void i4_heap_released(size_t bytes) {
  Trimmer& t = trimmer();
  if (bytes < kHeapReturnOne && t.freed.fetch_add(bytes) + bytes < kHeapReturnAfter) return;
  t.freed.store(0);
  {
    std::lock_guard<std::mutex> guard(t.lock);
    if (startTrimmer(t)) {
      t.wanted = true;
      t.wake.notify_one();
      return;
    }
  }
  malloc_trim(0);
  t.done.fetch_add(1);
}

void i4_heap_return_now() { malloc_trim(0); }

unsigned long i4_heap_returns() { return trimmer().done.load(); }
