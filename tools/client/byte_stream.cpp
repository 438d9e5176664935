/*
 * Reading, writing and seeking share one position, kept within the vector so that remaining()
 * cannot wrap below zero.
 */
#include "tools/client/byte_stream.h"

#include <cstring>

uint32_t ByteStream::read(void* destination, uint32_t count) {
  uint32_t n = count < remaining() ? count : remaining();
  if (n > 0) std::memcpy(destination, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

uint32_t ByteStream::write(const void* source, uint32_t count) {
  if (count == 0) return 0;
  // Grows only by what passes the end: 4 bytes written at position 6 of 8 make 10.
  if (bytes_.size() < static_cast<size_t>(position_) + count)
    bytes_.resize(static_cast<size_t>(position_) + count);
  std::memcpy(bytes_.data() + position_, source, count);
  position_ += count;
  return count;
}

uint32_t ByteStream::seek(uint32_t offset) {
  position_ = offset < bytes_.size() ? offset : static_cast<uint32_t>(bytes_.size());
  return position_;
}
