// residentPages: how many pages of a range are in memory (mincore), and whether an
// address is marked for huge pages, for tests of memory made ready ahead of use.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// True when the system has transparent huge pages at all (else nothing is ever marked).
inline bool systemHasHugePages() {
  return ::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
}

// True when the mapping that holds at is marked for huge pages (its "VmFlags" line in
// /proc/self/smaps names "hg").
inline bool markedForHugePages(const void* at) {
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(at);
  char line[512];
  bool inside = false;
  bool marked = false;
  while (std::fgets(line, sizeof line, smaps)) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &begin, &end) == 2) {
      inside = address >= begin && address < end;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      marked = std::strstr(line, " hg") != nullptr;
      break;
    }
  }
  std::fclose(smaps);
  return marked;
}
