// LoginBackoff: slows down guessing at the admin door. After a failed login from an
// address, that address's next attempts are refused unheard for a delay that doubles
// with each failure (1 s, 2 s, 4 s ... up to 30 s); a good login clears its record.
// Guessing from many addresses at once is held to kMostFailuresPerMinute failures a
// minute in all: past that, every attempt is refused unheard until the oldest failure
// of the minute is a minute old. Times are given by the caller (milliseconds of a
// steady clock). Any thread.
#pragma once
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "i4min/thread/critical_section.h"

class LoginBackoff {
 public:
  static constexpr uint64_t kFirstDelayMs = 1000;
  static constexpr uint64_t kLongestDelayMs = 30000;
  static constexpr size_t kMostFailuresPerMinute = 20;

  // May ip try now?
  bool mayTry(uint32_t ip, uint64_t nowMs);
  void failed(uint32_t ip, uint64_t nowMs);
  void succeeded(uint32_t ip);

 private:
  struct Record {
    uint32_t failures = 0;
    uint64_t until = 0;
  };
  // Addresses past this many are forgotten once their delay is over.
  static constexpr size_t kSweepAt = 4096;

  i4_mutex mutex_;
  std::unordered_map<uint32_t, Record> records_ I4_GUARDED_BY(mutex_);
  std::deque<uint64_t> recentFailures_ I4_GUARDED_BY(mutex_);  // times of the last minute's, oldest first
};

// The admin door's, for the whole process.
LoginBackoff& adminLoginBackoff();
