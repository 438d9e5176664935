#include "server/records/network_reader.h"

#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"

NetworkReader::NetworkReader(i4_file& stream) : stream_(stream) {
  if (auto* memory = dynamic_cast<i4_buffer_file*>(&stream)) {
    data_ = memory->buffer();
    size_ = memory->size();
    at_ = memory->tell();
    if (at_ > size_) at_ = size_;
  } else {
    inStream_ = true;
  }
}

void NetworkReader::toStream() {
  if (inStream_) return;
  stream_.seek(at_);
  inStream_ = true;
}

// A short field: the stream's reader fails on it as it would anywhere. Once the stream
// has been read itself, every later field goes through it.
uint8_t NetworkReader::slow8() {
  toStream();
  return read_8(stream_);
}

uint16_t NetworkReader::slow16() {
  toStream();
  return read_16(stream_);
}

uint32_t NetworkReader::slow32() {
  toStream();
  return read_32(stream_);
}

const uint8_t* NetworkReader::bytes(uint32_t n, uint8_t* scratch) {
  if (!inStream_ && left() >= n) {
    const uint8_t* p = data_ + at_;
    at_ += n;
    return p;
  }
  toStream();
  readAll(stream_, scratch, n);
  return scratch;
}

bool NetworkReader::atEnd() {
  if (!inStream_) return left() == 0;
  return stream_.tell() >= stream_.size();
}

void NetworkReader::done() {
  if (!inStream_) stream_.seek(at_);
}
