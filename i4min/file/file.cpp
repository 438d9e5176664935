/*
 * Converts integers to and from little-endian bytes by shifting, so the host's own byte order does
 * not matter. Readers raise when the stream gives too little, while writers hand over the whole
 * value in one call.
 */
#include "i4min/file/file.h"

#include "i4min/error/error.h"

// One read of one byte per value byte: nothing is buffered beneath the readers.

uint8_t read_8(i4_file& stream) {
  uint8_t value;
  if (stream.read(&value, 1) != 1) I4_RAISE("i4min\\file\\file", 33, "read_8 error");
  return value;
}

void readAll(i4_file& stream, void* destination, uint32_t count) {
  uint8_t* bytes = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = stream.read(bytes + done, count - done);
    // No progress means the end or a failure. A count above the request would carry done past
    // count, so it is refused as well.
    if (n == 0 || n > count - done) I4_RAISE("i4min\\file\\file", 44, "readAll error");
    done += n;
  }
}

uint16_t read_16(i4_file& stream) {
  uint8_t low = 0, high = 0;  // a raise hook that returns leaves them read as 0
  if (stream.read(&low, 1) != 1 || stream.read(&high, 1) != 1)
    I4_RAISE("i4min\\file\\file", 56, "read_16 error");
  // The low byte comes first: bytes 34 12 (hex) give 0x1234.
  return static_cast<uint16_t>(low | (high << 8));
}

uint32_t read_32(i4_file& stream) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t byte;
    if (stream.read(&byte, 1) != 1) I4_RAISE("i4min\\file\\file", 69, "read_32 error");
    // The cast comes before the shift because a plain byte promotes to int, where shifting by 24
    // could reach the sign bit.
    value |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return value;
}

void write_8(i4_file& stream, uint8_t value) { stream.write(&value, 1); }

void write_16(i4_file& stream, uint16_t value) {
  uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  stream.write(bytes, 2);
}

void write_32(i4_file& stream, uint32_t value) {
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  stream.write(bytes, 4);
}
