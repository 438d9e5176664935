#include "server/records/block_arena.h"

#include <cstring>

uint8_t* BlockArena::allocate(uint32_t bytes) {
  const uint32_t words = wordsFor(bytes);
  if (uint8_t* block = free_[words]) {
    std::memcpy(&free_[words], block, sizeof(uint8_t*));
    return block;
  }
  // A block never spans two chunks: the tail of one too short for it is left.
  const uint32_t chunkEnd = (made_ | ((1u << kChunkBits) - 1)) + 1;
  if (made_ + words > chunkEnd) made_ = chunkEnd;
  const uint32_t place = made_;
  made_ += words;
  words_.reserveFor(made_ - 1);
  return reinterpret_cast<uint8_t*>(&words_[place]);
}

void BlockArena::release(uint8_t* block, uint32_t bytes) {
  const uint32_t words = wordsFor(bytes);
  std::memcpy(block, &free_[words], sizeof(uint8_t*));
  free_[words] = block;
}

void BlockArena::clear() {
  words_.clear();
  made_ = 0;
  for (uint8_t*& head : free_) head = nullptr;
}
