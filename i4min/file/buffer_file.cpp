/*
 * Reads and writes a supplied memory block through one shared position, with a separate readable
 * end and capacity. A write or seek past the capacity enlarges the block by whole growth steps, or
 * is cut to the capacity when the step is 0. Enlarging may move the block, so pointers taken
 * earlier from buffer() or map() do not survive it.
 */
#include "i4min/file/buffer_file.h"

#include <cstring>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"

namespace {

// Capacity after growing in whole steps from `capacity` until `needed` fits. A size
// past what 32 bits can count cannot be allocated: that is out of memory.
uint32_t grownCapacity(uint32_t capacity, uint32_t growth, uint64_t needed) {
  // Rounds the shortfall up to whole steps: capacity 100, growth 64 and needed 230 give (130 + 63)
  // / 64 = 3 steps, hence 292.
  uint64_t steps = (needed - capacity + growth - 1) / growth;
  if (steps == 0) steps = 1;
  uint64_t result = capacity + steps * growth;
  if (result > UINT32_MAX) I4_RAISE("i4min\\memory\\malloc4", 28, "out of memory");
  return static_cast<uint32_t>(result);
}

}  // namespace

i4_buffer_file::i4_buffer_file(void* buffer, uint32_t capacity, uint32_t growth) {
  init(buffer, capacity, growth);
}

void i4_buffer_file::init(void* buffer, uint32_t capacity, uint32_t growth) {
  buffer_ = static_cast<uint8_t*>(buffer);
  capacity_ = capacity;
  position_ = 0;
  growth_ = growth;
  // The whole block counts as readable at first; set_size() lowers the end when less of it is
  // filled.
  size_ = capacity;
}

uint32_t i4_buffer_file::read(void* destination, uint32_t count) {
  if (position_ >= size_) return 0;
  uint32_t n = size_ - position_ < count ? size_ - position_ : count;
  if (n > 0) std::memcpy(destination, buffer_ + position_, n);
  position_ += n;
  return n;
}

uint32_t i4_buffer_file::write(const void* source, uint32_t count) {
  uint32_t room = capacity_ - position_;
  uint32_t n = count;
  if (count > room) {
    if (growth_ > 0) {
      // The sum is made in 64 bits so that it cannot wrap before grownCapacity checks it.
      uint32_t capacity = grownCapacity(capacity_, growth_, static_cast<uint64_t>(position_) + count);
      buffer_ = static_cast<uint8_t*>(realloc4(buffer_, capacity));
      capacity_ = capacity;
    } else {
      n = room;
    }
  }
  if (n > 0) std::memcpy(buffer_ + position_, source, n);
  position_ += n;
  if (position_ > size_) size_ = position_;
  return n;
}

uint32_t i4_buffer_file::seek(uint32_t offset) {
  if (offset > capacity_) {
    if (growth_ > 0) {
      uint32_t capacity = grownCapacity(capacity_, growth_, offset);
      buffer_ = static_cast<uint8_t*>(realloc4(buffer_, capacity));
      capacity_ = capacity;
    } else {
      offset = capacity_;
    }
  }
  position_ = offset;
  if (offset > size_) size_ = offset;
  return offset;
}

void* i4_buffer_file::map(uint32_t offset, uint32_t, uint32_t) { return buffer_ + offset; }

bool i4_buffer_file::unmap(void*, uint32_t) { return true; }

i4_buffer_file* i4_buffer_file::duplicate() {
  i4_buffer_file* copy = new i4_buffer_file(buffer_, capacity_, growth_);
  // The constructor starts at position 0, so the position is carried over by hand; both streams
  // refer to the same block.
  copy->position_ = position_;
  return copy;
}
