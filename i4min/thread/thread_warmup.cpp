#include "i4min/thread/thread_warmup.h"

#include <cstdlib>

namespace {

// A fixed table: registration happens during static initialisation, before any thread
// reads it, and needs no allocation.
constexpr int kMostWarmups = 32;
i4_thread_warmup warmups[kMostWarmups];
int warmupCount = 0;

}  // namespace

bool i4_add_thread_warmup(i4_thread_warmup warmup) {
  if (warmupCount == kMostWarmups) std::abort();  // a table too small is a build fault
  warmups[warmupCount++] = warmup;
  return true;
}

void i4_warm_up_thread() {
  for (int i = 0; i < warmupCount; ++i) warmups[i]();
}
