// A stream over a memory buffer, optionally growing in fixed steps. The buffer is not
// owned: whoever supplied or grew it frees it (take it with release_buffer()).
#pragma once
#include <cstdint>

#include "i4min/file/file.h"

class i4_buffer_file : public i4_file {
 public:
  i4_buffer_file(void* buffer, uint32_t capacity, uint32_t growth);
  void init(void* buffer, uint32_t capacity, uint32_t growth);

  uint32_t read(void* destination, uint32_t count) override;
  uint32_t write(const void* source, uint32_t count) override;
  uint32_t seek(uint32_t offset) override;
  uint32_t size() override { return size_; }
  uint32_t tell() override { return position_; }
  void* map(uint32_t offset, uint32_t size, uint32_t mode) override;
  bool unmap(void* pointer, uint32_t size) override;
  virtual i4_buffer_file* duplicate();

  uint8_t* buffer() const { return buffer_; }
  uint32_t capacity() const { return capacity_; }
  // Limits the readable end (size) to n bytes, n <= capacity; for framing a datagram.
  void set_size(uint32_t n) { size_ = n; }

 private:
  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t position_;
  uint32_t growth_;
  uint32_t size_;
};
