#include "i4min/thread/semaphore.h"

#include <chrono>

namespace {
// The largest count a semaphore holds; further signals are dropped.
constexpr uint32_t kMaxCount = 0x7FFFFFFF;
}  // namespace

bool i4_semaphore::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (timeout_ms == 0) {
    cv_.wait(guard, [this] { return count_ > 0; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cv_.wait_until(guard, deadline, [this] { return count_ > 0; })) return false;
  }
  --count_;
  return true;
}

// Notifies while holding the mutex: a waiter may destroy the semaphore as soon as it
// sees the count (the start handshake does), so signal must be done with it by then.
void i4_semaphore::signal() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count_ < kMaxCount) ++count_;
  cv_.notify_one();
}

void i4_semaphore::signal_once() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count_ == 0) {
    count_ = 1;
    cv_.notify_one();
  }
}

uint32_t i4_semaphore::count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}
