#include "i4min/thread/rw_lock.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void i4_rw_lock::lockShared() {
  uint32_t s = word_.load(std::memory_order_relaxed);
  if ((s & (kWriter | kUrgent)) == 0 && word_.compare_exchange_strong(s, s + 1, std::memory_order_acquire))
    return;
  // A writer is inside, or out of patience: wait for it, spinning first.
  waitingReaders_.fetch_add(1);
  const auto spinUntil = Clock::now() + std::chrono::microseconds(kSpinMicros);
  bool spinning = true;
  for (;;) {
    s = word_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kUrgent)) == 0) {
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
      continue;
    }
    if (spinning && Clock::now() < spinUntil) {
      relax();
      continue;
    }
    spinning = false;
    word_.wait(s, std::memory_order_relaxed);  // the writer's release wakes it
  }
  waitingReaders_.fetch_sub(1);
}

void i4_rw_lock::unlockShared() {
  const uint32_t s = word_.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader out wakes a writer that sleeps for it.
  if ((s & kReaders) == 0 && (s & kWaiting) != 0) word_.notify_all();
}

void i4_rw_lock::lock() {
  // Behind another writer: spin a little, then sleep on the mutex.
  {
    const auto spinUntil = Clock::now() + std::chrono::microseconds(kSpinMicros);
    while (!writers_.try_lock()) {
      if (Clock::now() >= spinUntil) {
        writers_.lock();
        break;
      }
      relax();
    }
  }
  const auto patienceEnds = Clock::now() + std::chrono::microseconds(kPatienceMicros);
  bool urgent = false;
  for (;;) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    // In once no reader is inside and the readers that waited for the last writer got
    // in first (past its patience, those wait too: they cannot get in any more).
    if ((s & kReaders) == 0 && (urgent || waitingReaders_.load() == 0)) {
      if (word_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
      continue;
    }
    if (!urgent && Clock::now() >= patienceEnds) {
      word_.fetch_or(kUrgent | kWaiting);
      urgent = true;
      continue;
    }
    if (urgent) {
      // Readers still inside; the last one out wakes this writer.
      if ((s & kReaders) != 0) word_.wait(s, std::memory_order_relaxed);
    } else {
      relax();
    }
  }
}

void i4_rw_lock::unlock() {
  word_.store(0, std::memory_order_release);
  writers_.unlock();
  word_.notify_all();
}
