// A reader-writer lock that lets readers in while a writer waits, for a while, and its
// RAII guards. Searches are short and many; publishes and departures come in short
// steps. So a reader never waits for a writer that is only waiting (a search is not
// held up behind a queue of publish steps), and readers that waited for a writer go
// in before the next writer. A writer that has waited kPatienceMicros holds back new
// readers until it is through, so a stream of searches cannot starve a publish either.
// Waits spin a counted few rounds (a few microseconds, no clock read) before they sleep
// in the kernel: a reader until the writer leaves, a writer until the last reader is
// out or its patience is over (a sleep with a deadline, so the clock is read once a
// sleep, never in a spin). Not reentrant. Any thread may use it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "i4min/thread/thread_annotations.h"

class I4_CAPABILITY("mutex") i4_rw_lock {
 public:
  // How long a writer lets new readers pass before it holds them back.
  static constexpr int kPatienceMicros = 200;
  // Rounds a wait spins before it sleeps.
  static constexpr int kSpins = 128;

  i4_rw_lock() = default;
  void lockShared() I4_ACQUIRE_SHARED();
  void unlockShared() I4_RELEASE_SHARED();
  void lock() I4_ACQUIRE();
  void unlock() I4_RELEASE();

  i4_rw_lock(const i4_rw_lock&) = delete;
  i4_rw_lock& operator=(const i4_rw_lock&) = delete;

 private:
  static constexpr uint32_t kWriter = 1u << 31;   // a writer holds it
  static constexpr uint32_t kUrgent = 1u << 30;   // a writer ran out of patience: new readers wait
  static constexpr uint32_t kWaiting = 1u << 29;  // that writer sleeps until the readers are out
  static constexpr uint32_t kReaders = kWaiting - 1;

  // The readers inside and the bits above, in one word.
  std::atomic<uint32_t> word_{0};
  // Readers that found a writer inside and wait for it; the next writer lets them in first.
  std::atomic<uint32_t> waitingReaders_{0};
  // One writer at a time gets as far as the word.
  std::mutex writers_;
};

// Holds the lock shared (a reader) for its lifetime.
class I4_SCOPED_CAPABILITY i4_read_lock {
 public:
  explicit i4_read_lock(i4_rw_lock& lock) I4_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lockShared(); }
  ~i4_read_lock() I4_RELEASE() { lock_.unlockShared(); }
  i4_read_lock(const i4_read_lock&) = delete;
  i4_read_lock& operator=(const i4_read_lock&) = delete;

 private:
  i4_rw_lock& lock_;
};

// Holds the lock exclusive (a writer) for its lifetime.
class I4_SCOPED_CAPABILITY i4_write_lock {
 public:
  explicit i4_write_lock(i4_rw_lock& lock) I4_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~i4_write_lock() I4_RELEASE() { lock_.unlock(); }
  i4_write_lock(const i4_write_lock&) = delete;
  i4_write_lock& operator=(const i4_write_lock&) = delete;

 private:
  i4_rw_lock& lock_;
};
