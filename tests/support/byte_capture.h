// What a writer puts on a stream, as bytes: the tests' one way to see a byte form.
#pragma once
#include <cstdint>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"

using Bytes = std::vector<uint8_t>;

// Runs write on a fresh growing memory stream and gives what it wrote.
template <typename Write>
Bytes capture(Write write) {
  i4_buffer_file out(nullptr, 0, 64);
  write(out);
  Bytes bytes(out.buffer(), out.buffer() + out.size());
  free4(out.buffer());
  return bytes;
}
