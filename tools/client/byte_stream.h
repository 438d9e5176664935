// ByteStream: an i4_file over an owned, growing byte vector, so the client can build
// message bodies with the records' own writers and read answers with their readers.
// Reads past the end give a short count (the i4 readers then raise i4_err). One
// thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "i4min/file/file.h"

class ByteStream : public i4_file {
 public:
  ByteStream() = default;
  explicit ByteStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ByteStream(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

  uint32_t read(void* destination, uint32_t count) override;
  // Writes at the position, growing the vector as needed.
  uint32_t write(const void* source, uint32_t count) override;
  uint32_t seek(uint32_t offset) override;
  uint32_t size() override { return static_cast<uint32_t>(bytes_.size()); }
  uint32_t tell() override { return position_; }

  // Bytes left to read from the position.
  uint32_t remaining() const { return static_cast<uint32_t>(bytes_.size()) - position_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take() {
    position_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t position_ = 0;
};
