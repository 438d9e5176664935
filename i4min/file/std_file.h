// A stream on the process's standard input and output (descriptors 0 and 1). It keeps
// no position: seek, size and tell answer 0. The debug stream starts on one of these.
// Any thread may use it; each write goes out in one piece or is cut by the system.
#pragma once
#include <cstdint>
#include <cstdio>

#include "i4min/file/file.h"

class i4_std_file : public i4_file {
 public:
  constexpr i4_std_file() = default;
  uint32_t read(void* destination, uint32_t count) override;
  uint32_t write(const void* source, uint32_t count) override;
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }
};

// Waits up to timeout_ms for input to become readable (a line, its end, or an error to
// report); false when the time ran out or a signal cut the wait short. A stream without
// a descriptor counts as readable. Meant for unbuffered input: bytes already held in a
// stream's buffer are not seen.
bool i4_wait_input(std::FILE* input, int timeout_ms);
