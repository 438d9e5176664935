#include "i4min/thread/rw_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the lock word is slept on as a plain 32-bit word");

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

uint32_t* address(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while word holds expected, at most timeout (null: no limit); returns at once
// when it holds something else. Every wake of the lock goes through wakeAll.
void sleepWhile(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void wakeAll(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

void i4_rw_lock::lockShared() {
  uint32_t s = word_.load(std::memory_order_relaxed);
  if ((s & (kWriter | kUrgent)) == 0 && word_.compare_exchange_strong(s, s + 1, std::memory_order_acquire))
    return;
  // A writer is inside, or out of patience: wait for it, spinning first.
  waitingReaders_.fetch_add(1);
  int spins = 0;
  for (;;) {
    // Ordered after the count above, which a leaving writer reads after its release:
    // either this sees the release or the writer sees this reader waiting and wakes it.
    s = word_.load(std::memory_order_seq_cst);
    if ((s & (kWriter | kUrgent)) == 0) {
      if (word_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
      continue;
    }
    if (spins < kSpins) {
      ++spins;
      relax();
      continue;
    }
    sleepWhile(word_, s, nullptr);  // the writer's release wakes it
  }
  waitingReaders_.fetch_sub(1);
}

void i4_rw_lock::unlockShared() {
  const uint32_t s = word_.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader out wakes a writer that sleeps for it.
  if ((s & kReaders) == 0 && (s & kWaiting) != 0) wakeAll(word_);
}

void i4_rw_lock::lock() {
  // Behind another writer: spin a little, then sleep on the mutex.
  bool mine = false;
  for (int spins = 0; spins < kSpins && !mine; ++spins) {
    mine = writers_.try_lock();
    if (!mine) relax();
  }
  if (!mine) writers_.lock();
  const auto patienceEnds = Clock::now() + std::chrono::microseconds(kPatienceMicros);
  bool urgent = false;
  int spins = 0;
  for (;;) {
    uint32_t s = word_.load(std::memory_order_relaxed);
    // In once no reader is inside and the readers that waited for the last writer got
    // in first (past its patience, those wait too: they cannot get in any more).
    if ((s & kReaders) == 0 && (urgent || waitingReaders_.load() == 0)) {
      if (word_.compare_exchange_weak(s, kWriter, std::memory_order_acquire)) return;
      continue;
    }
    if (spins < kSpins) {
      ++spins;
      relax();
      continue;
    }
    if (urgent) {
      // Readers still inside; the last one out wakes this writer.
      if ((s & kReaders) != 0) sleepWhile(word_, s, nullptr);
      continue;
    }
    // Asleep until the last reader out wakes it, or its patience is over; then new
    // readers are held back.
    const auto left = patienceEnds - Clock::now();
    if (left <= Clock::duration::zero()) {
      word_.fetch_or(kUrgent | kWaiting);
      urgent = true;
      continue;
    }
    if ((s & kWaiting) == 0) {
      word_.fetch_or(kWaiting);
      continue;
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    sleepWhile(word_, s, &timeout);
  }
}

void i4_rw_lock::unlock() {
  word_.store(0, std::memory_order_seq_cst);
  writers_.unlock();
  // Only readers sleep on the word while a writer holds it; none waiting, no call.
  if (waitingReaders_.load(std::memory_order_seq_cst) != 0) wakeAll(word_);
}
