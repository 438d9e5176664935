/*
 * Packs flags eight to a byte, lowest bit first, and streams them as a 16-bit count followed by
 * the raw storage. An array of zero bits has no storage, so the range checks in get and set also
 * keep them off the null pointer.
 */
#include "server/records/bool_array.h"

#include <cstring>

#include "i4min/file/file.h"

namespace {
// A multiple of 8 gets a spare byte: 7 bits take 1, 8 take 2. The stream form depends on this
// size.
uint32_t storageBytes(int32_t bits) { return static_cast<uint32_t>(bits) / 8 + 1; }
}  // namespace

BoolArray::BoolArray(int32_t bits) : bits_(bits > 0 ? bits : 0) {
  if (bits_ > 0) storage_ = new uint8_t[storageBytes(bits_)]();
}

BoolArray::~BoolArray() { delete[] storage_; }

bool BoolArray::get(int32_t index) const {
  if (index < 0 || index >= bits_) return false;
  return (storage_[index / 8] >> (index % 8)) & 1;
}

void BoolArray::set(int32_t index, bool value) {
  if (index < 0 || index >= bits_) return;  // outside the array: nothing to change
  const uint8_t mask = static_cast<uint8_t>(1u << (index % 8));
  if (value)
    storage_[index / 8] |= mask;
  else
    storage_[index / 8] &= static_cast<uint8_t>(~mask);
}

void BoolArray::write(i4_file& stream) const {
  write_16(stream, static_cast<uint16_t>(bits_ & 0xFFFF));
  if (bits_ != 0) stream.write(storage_, storageBytes(bits_));
}

void BoolArray::read(i4_file& stream) {
  const uint16_t bits = read_16(stream);
  delete[] storage_;
  storage_ = nullptr;
  bits_ = bits;
  if (bits_ == 0) return;
  storage_ = new uint8_t[storageBytes(bits_)]();
  stream.read(storage_, storageBytes(bits_));
}
