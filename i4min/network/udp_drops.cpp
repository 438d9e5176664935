#include "i4min/network/udp_drops.h"

#include <cstdio>
#include <cstring>

namespace {

// Sums the drops column of the lines of one table whose local port is port. A line:
// "sl local_address rem_address st tx:rx tr tm->when retrnsmt uid timeout inode ref
// pointer drops", the local address as hex address ":" hex port.
uint64_t dropsIn(const char* table, uint16_t port) {
  std::FILE* file = std::fopen(table, "r");
  if (file == nullptr) return 0;
  uint64_t total = 0;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char local[128] = {};
    unsigned long long drops = 0;
    // The columns before drops: sl, local, remote, st, queues, tr:when, retrnsmt, uid,
    // timeout, inode, ref, pointer.
    if (std::sscanf(line, " %*s %127s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", local, &drops) != 2)
      continue;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr) continue;
    unsigned int bound = 0;
    if (std::sscanf(colon + 1, "%x", &bound) == 1 && bound == port) total += drops;
  }
  std::fclose(file);
  return total;
}

}  // namespace

uint64_t i4_udp_drops(uint16_t port) {
  return dropsIn("/proc/net/udp", port) + dropsIn("/proc/net/udp6", port);
}
