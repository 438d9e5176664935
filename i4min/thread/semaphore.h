// A counting semaphore (initial count 0). Safe to call from any thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

class i4_semaphore {
 public:
  // Timeout in milliseconds, 0 waits forever; false when the time ran out.
  bool wait(uint32_t timeout_ms = 0);
  void signal();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t count_ = 0;
};
