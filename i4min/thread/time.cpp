#include "i4min/thread/time.h"

#include <cerrno>
#include <ctime>

namespace {

uint64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// The time base, taken once; a function-local static so that time stamps made by other
// static objects before this file's initialisers ran still share it.
uint64_t timeBase() {
  static const uint64_t base = monotonicMilliseconds();
  return base;
}

// Takes the base while the program loads.
const uint64_t kBaseAtLoad = timeBase();

void sleepFor(uint64_t milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>((milliseconds % 1000) * 1000000)};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

void i4_time::now() {
  (void)kBaseAtLoad;
  ms_ = static_cast<uint32_t>(monotonicMilliseconds() - timeBase());
  zero_ = 0;
}

void i4_sleep(uint32_t milliseconds) { sleepFor(milliseconds); }

void i4_sleep_seconds(uint32_t seconds) { sleepFor(static_cast<uint64_t>(seconds) * 1000u); }
