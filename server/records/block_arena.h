// BlockArena: small blocks (at most kMaxBlock bytes) carved out of 2 MiB chunks, sized
// in steps of 4 bytes (8 at the least) with no header of their own; a freed block goes
// on the free list of its size and is handed out again for that size. The owner says a
// block's size when it gives it back. Made for the file index's packed records,
// millions of blocks of 40-200 bytes, each of which malloc would round up to 16 bytes
// and give a header of 8. Cost: a block's bytes rounded up to 4; nothing else but its
// chunk's tail. The chunks stay until clear (a freed block waits for the next one of
// its size). At most 16 GiB of blocks (2^32 words of 4 bytes). No lock: the owner locks.
#pragma once
#include <cstdint>

#include "server/records/chunked_array.h"

class BlockArena {
 public:
  static constexpr uint32_t kMaxBlock = 256;

  BlockArena() { words_.foldIntoHugePagesLater(); }
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  // A block of bytes (1 .. kMaxBlock), 4-byte aligned, its contents undefined; throws
  // std::bad_alloc when the arena is full.
  uint8_t* allocate(uint32_t bytes);
  // Takes back a block allocate(bytes) gave.
  void release(uint8_t* block, uint32_t bytes);
  // Forgets every block and frees the chunks.
  void clear();
  // Asks for room for `blocks` more blocks of any size to be made ready outside the
  // owner's lock (see ChunkedArray::prepareAhead).
  void prepareAhead(uint32_t blocks) { words_.prepareAhead(made_, blocks * (kMaxBlock / kWord)); }
  // Bytes of the chunks made.
  uint64_t bytes() const { return static_cast<uint64_t>(words_.capacity()) * kWord; }

 private:
  static constexpr uint32_t kWord = 4;
  static constexpr uint32_t kClasses = kMaxBlock / kWord;
  static constexpr unsigned kChunkBits = 19;  // 2^19 words: 2 MiB chunks
  // A free block keeps the next one's address in its first 8 bytes: two words at the least.
  static uint32_t wordsFor(uint32_t bytes) { return bytes <= 2 * kWord ? 2 : (bytes + kWord - 1) / kWord; }

  ChunkedArray<uint32_t, kChunkBits> words_;
  uint32_t made_ = 0;  // words handed out from the chunks, in order
  // The first free block of each size in words (2 .. kClasses); each free block keeps
  // the address of the next one in its first 8 bytes (unaligned).
  uint8_t* free_[kClasses + 1] = {};
};
