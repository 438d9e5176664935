/*
 * Serves a block from the free list of its size first, otherwise from the end of the chunks;
 * release pushes onto that list's head, so the last block freed is reused first.
 */
#include "server/records/block_arena.h"

#include <cstring>
#include <new>

uint8_t* BlockArena::allocate(uint32_t bytes) {
  const uint32_t words = wordsFor(bytes);
  if (uint8_t* block = free_[words]) {
    std::memcpy(&free_[words], block, sizeof(uint8_t*));
    return block;
  }
  // A block never spans two chunks: the tail of one too short for it is left.
  const uint64_t chunkEnd = (static_cast<uint64_t>(made_) | ((1u << kChunkBits) - 1)) + 1;
  uint64_t place = made_;
  // With made_ at 524280, 10 words would end at 524290, past chunkEnd 524288, so the block starts
  // at 524288.
  if (place + words > chunkEnd) place = chunkEnd;
  if (place + words > 0xFFFFFFFFull) throw std::bad_alloc();
  words_.reserveFor(static_cast<uint32_t>(place + words - 1));
  made_ = static_cast<uint32_t>(place + words);
  return reinterpret_cast<uint8_t*>(&words_[static_cast<uint32_t>(place)]);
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
