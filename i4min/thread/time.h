// Millisecond time stamps since the library's time base (32 bits, wrap-safe
// differences) and sleeping.
#pragma once
#include <cstdint>

class i4_time {
 public:
  i4_time() { now(); }
  void now();
  uint32_t milli() const { return ms_; }
  void set_milli(uint32_t ms) { ms_ = ms; }  // for tests of the wrap
  // this minus earlier, modulo 2^32, read as signed.
  int32_t milli_diff(const i4_time& earlier) const { return static_cast<int32_t>(ms_ - earlier.ms_); }

 private:
  uint32_t ms_ = 0;
  uint32_t zero_ = 0;
};

void i4_sleep(uint32_t milliseconds);
void i4_sleep_seconds(uint32_t seconds);
