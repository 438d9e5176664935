// Locks embedded by value in the objects they guard, and their RAII guards:
// i4_critical_section is reentrant (a thread may take it again), i4_mutex is not and
// also serves a condition variable (std::condition_variable_any). Both carry clang's
// capability annotations, so members marked I4_GUARDED_BY are checked.
#pragma once
#include <mutex>

#include "i4min/thread/thread_annotations.h"

class I4_CAPABILITY("mutex") i4_critical_section {
 public:
  void lock() I4_ACQUIRE() { mutex_.lock(); }
  void unlock() I4_RELEASE() { mutex_.unlock(); }
  bool try_lock() I4_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class I4_SCOPED_CAPABILITY i4_lock {
 public:
  explicit i4_lock(i4_critical_section& section) I4_ACQUIRE(section) : section_(section) { section_.lock(); }
  ~i4_lock() I4_RELEASE() { section_.unlock(); }
  i4_lock(const i4_lock&) = delete;
  i4_lock& operator=(const i4_lock&) = delete;

 private:
  i4_critical_section& section_;
};

class I4_CAPABILITY("mutex") i4_mutex {
 public:
  void lock() I4_ACQUIRE() { mutex_.lock(); }
  void unlock() I4_RELEASE() { mutex_.unlock(); }
  bool try_lock() I4_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds an i4_mutex for its lifetime; unlock() and lock() let a condition wait in
// between (std::condition_variable_any takes the guard itself).
class I4_SCOPED_CAPABILITY i4_mutex_lock {
 public:
  explicit i4_mutex_lock(i4_mutex& mutex) I4_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~i4_mutex_lock() I4_RELEASE() { mutex_.unlock(); }
  void lock() I4_ACQUIRE() { mutex_.lock(); }
  void unlock() I4_RELEASE() { mutex_.unlock(); }
  i4_mutex_lock(const i4_mutex_lock&) = delete;
  i4_mutex_lock& operator=(const i4_mutex_lock&) = delete;

 private:
  i4_mutex& mutex_;
};
