// residentPages: how many pages of a range are in memory (mincore), for tests of memory
// made ready ahead of use.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

inline size_t systemPageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

// Pages of [at, at + bytes) that are in memory; at is page-aligned.
inline size_t residentPages(const void* at, size_t bytes) {
  const size_t page = systemPageSize();
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (::mincore(const_cast<void*>(at), bytes, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}
