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
  // Signals only when no signal is waiting to be taken: a wake-up, not a count.
  void signal_once();
  uint32_t count();  // signals not yet taken

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t count_ = 0;
};
