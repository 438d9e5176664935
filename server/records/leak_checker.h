// The leak checker of sanitized builds, as the index's own memory needs it: it finds a
// heap block only through a pointer it sees, and does not look into memory mapped by
// hand. OMBRIX_LEAK_CHECKER is defined when it runs; the calls do nothing otherwise.
#pragma once
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define OMBRIX_LEAK_CHECKER 1
#endif
#endif
#ifdef OMBRIX_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace leak_checker {

// A heap block kept where the checker cannot see its address: not to be reported.
inline void held(const void* block) {
#ifdef OMBRIX_LEAK_CHECKER
  if (block) __lsan_ignore_object(block);
#else
  (void)block;
#endif
}
// Memory mapped by hand that holds pointers to heap blocks, and its end.
inline void rootAdded(const void* at, size_t bytes) {
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_register_root_region(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}
inline void rootRemoved(const void* at, size_t bytes) {
#ifdef OMBRIX_LEAK_CHECKER
  __lsan_unregister_root_region(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

}  // namespace leak_checker
