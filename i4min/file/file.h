// The byte-stream interface of disk files, memory buffers, sockets and the console,
// and the little-endian readers that raise on short input. A stream is used by one
// thread at a time.
#pragma once
#include <cstdint>

class i4_file {
 public:
  virtual void flush() {}
  virtual uint32_t read(void* destination, uint32_t count) = 0;
  virtual uint32_t write(const void* source, uint32_t count) = 0;
  virtual uint32_t seek(uint32_t offset) = 0;
  virtual uint32_t size() = 0;
  virtual uint32_t tell() = 0;
  virtual void* map(uint32_t offset, uint32_t size, uint32_t mode);
  virtual bool unmap(void* pointer, uint32_t size);
  virtual ~i4_file() = default;
};

// Each raises "read_8 error" / "read_16 error" / "read_32 error" / "readAll error".
uint8_t read_8(i4_file& stream);
uint16_t read_16(i4_file& stream);
uint32_t read_32(i4_file& stream);
void readAll(i4_file& stream, void* destination, uint32_t count);

// Writers: one write of the value's little-endian bytes; the count is not checked.
void write_8(i4_file& stream, uint8_t value);
void write_16(i4_file& stream, uint16_t value);
void write_32(i4_file& stream, uint32_t value);
