// i4_resident_bytes: the memory the process holds in RAM now (its resident set), as the
// kernel counts it in /proc/self/statm. Any thread; one small file read a call.
#pragma once
#include <cstdint>

// Resident bytes of this process; 0 when the kernel does not say.
uint64_t i4_resident_bytes();
