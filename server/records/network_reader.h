// NetworkReader: reads little-endian fields from a stream, straight from its memory when
// the stream is a memory buffer (a received frame is), and through the stream's own
// readers otherwise. A field the stream does not hold in full is read through those
// readers too, so it fails exactly as they do (raising i4_err). done() leaves the
// stream positioned after what was read. One thread.
#pragma once
#include <cstdint>
#include <cstring>

class i4_file;

class NetworkReader {
 public:
  explicit NetworkReader(i4_file& stream);
  ~NetworkReader() { done(); }
  NetworkReader(const NetworkReader&) = delete;
  NetworkReader& operator=(const NetworkReader&) = delete;

  uint8_t u8() {
    if (inStream_ || left() < 1) return slow8();
    return data_[at_++];
  }
  uint16_t u16() {
    if (inStream_ || left() < 2) return slow16();
    const uint16_t v = static_cast<uint16_t>(data_[at_] | data_[at_ + 1] << 8);
    at_ += 2;
    return v;
  }
  uint32_t u32() {
    if (inStream_ || left() < 4) return slow32();
    uint32_t v;
    std::memcpy(&v, data_ + at_, 4);
    at_ += 4;
    return v;
  }
  // n bytes: a pointer to them, valid while the stream's memory is (into scratch, of at
  // least n bytes, when the stream is not a memory buffer).
  const uint8_t* bytes(uint32_t n, uint8_t* scratch);
  // True when nothing is left to read.
  bool atEnd();
  // Puts the stream after what was read.
  void done();

 private:
  uint32_t left() const { return size_ - at_; }
  uint8_t slow8();
  uint16_t slow16();
  uint32_t slow32();
  void toStream();

  i4_file& stream_;
  const uint8_t* data_ = nullptr;  // the stream's memory, or null
  uint32_t size_ = 0;
  uint32_t at_ = 0;
  bool inStream_ = false;  // the stream itself is at the position (no memory, or a slow read)
};
