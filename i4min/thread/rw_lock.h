// A reader-writer lock that prefers writers, and its RAII guards. Readers share it and
// never wait for one another; a waiting writer holds back new readers, so a stream of
// searches cannot starve a publish. Not reentrant. Any thread may use it.
#pragma once
#include <pthread.h>

#include "i4min/thread/thread_annotations.h"

class I4_CAPABILITY("mutex") i4_rw_lock {
 public:
  i4_rw_lock();
  ~i4_rw_lock();
  void lockShared() I4_ACQUIRE_SHARED();
  void unlockShared() I4_RELEASE_SHARED();
  void lock() I4_ACQUIRE();
  void unlock() I4_RELEASE();

  i4_rw_lock(const i4_rw_lock&) = delete;
  i4_rw_lock& operator=(const i4_rw_lock&) = delete;

 private:
  pthread_rwlock_t lock_;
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
