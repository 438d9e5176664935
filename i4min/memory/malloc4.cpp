/*
 * Wraps the C heap so that a failed allocation raises, and orders byte blocks by signed value.
 */
#include "i4min/memory/malloc4.h"

#include <cstdlib>

#include "i4min/error/error.h"

void* malloc4(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) I4_RAISE("i4min\\memory\\malloc4", 16, "out of memory");
  return block;
}

void* realloc4(void* block, size_t size) {
  if (block == nullptr) return malloc4(size);
  // Handled apart because realloc's answer to size 0 varies, and a null from it would be taken for
  // out of memory.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  void* grown = std::realloc(block, size);
  // A failed realloc leaves the old block allocated, so a caller that catches the exception still
  // owns it.
  if (grown == nullptr) I4_RAISE("i4min\\memory\\malloc4", 28, "out of memory");
  return grown;
}

void free4(void* block) { std::free(block); }

namespace {

// Only ASCII letters change, whatever the locale.
int foldCapital(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

int compareSigned(int a, int b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int i4_memcmp(const void* a, const void* b, uint32_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (uint32_t i = 0; i < n; ++i) {
    // As signed values, byte 0x80 is -128 and sorts before 0x00, the opposite of memcmp.
    int d = compareSigned(static_cast<signed char>(x[i]), static_cast<signed char>(y[i]));
    if (d != 0) return d;
  }
  return 0;
}

int i4_memicmp(const void* a, const void* b, uint32_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (uint32_t i = 0; i < n; ++i) {
    int d = compareSigned(static_cast<signed char>(foldCapital(x[i])),
                          static_cast<signed char>(foldCapital(y[i])));
    if (d != 0) return d;
  }
  return 0;
}
