// A reentrant lock embedded by value in the objects it guards, and its RAII guard.
#pragma once
#include <mutex>

class i4_critical_section {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

class i4_lock {
 public:
  explicit i4_lock(i4_critical_section& section) : section_(section) { section_.lock(); }
  ~i4_lock() { section_.unlock(); }
  i4_lock(const i4_lock&) = delete;
  i4_lock& operator=(const i4_lock&) = delete;

 private:
  i4_critical_section& section_;
};
