/*
 * Hands out small blocks by size class. allocate takes a part from its class's list, or has
 * freshPart turn a free part to that class, and reuses the part's returned blocks before cutting
 * new space. release finds the chunk, and through it the arena, from the block's address alone;
 * when a part's last block returns, emptyPart gives back its pages and may unmap the chunk. A part
 * is in one list at most, and in none while it is full.
 */
#include "server/records/record_arena.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "server/records/huge_chunks.h"

// Under AddressSanitizer a given-back block is poisoned until it is handed out again,
// so a record read after it left still trips the checker.
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_POISON_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_POISON_BLOCKS 1
#endif
#endif
#ifdef OMBRIX_POISON_BLOCKS
#include <sanitizer/asan_interface.h>
#define POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define POISON(at, bytes) ((void)(at), (void)(bytes))
#define UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

RecordArena::~RecordArena() {
  while (chunks_) unmapChunk(chunks_);
}

// Clears the low 21 bits, which needs chunks to start on 2 MiB boundaries. A Part's address works
// too, since parts lie in the chunk's header.
RecordArena::Chunk* RecordArena::chunkOf(const void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kChunkBytes} - 1));
}

uint8_t* RecordArena::partStart(Chunk* chunk, uint32_t part) {
  return reinterpret_cast<uint8_t*>(chunk) + static_cast<size_t>(part) * kPartBytes;
}

void* RecordArena::allocate(uint32_t bytes) {
  if (bytes == 0 || bytes > kMaxBlock) throw std::bad_alloc();
  // Rounds up: 100 bytes give class 7, a block of 112.
  const uint32_t sizeClass = (bytes + kGranule - 1) / kGranule;
  const uint32_t size = sizeClass * kGranule;
  Part* part = withRoom_[sizeClass];
  if (!part) part = freshPart(sizeClass);
  Chunk* chunk = chunkOf(part);
  uint8_t* block = part->freeHead;
  if (block) {
    // The link to the next returned block lies in this one's first bytes, so it is unpoisoned
    // before the read.
    UNPOISON(block, size);
    std::memcpy(&part->freeHead, block, sizeof part->freeHead);
  } else {
    block = partStart(chunk, static_cast<uint32_t>(part - chunk->parts)) + part->bump;
    part->bump += size;
  }
  ++part->live;
  ++liveBlocks_;
  // Full once no returned block is left and another would not fit: at 112 bytes, 585 blocks fill a
  // part other than the first to 65520 of its 65536 bytes.
  if (!part->freeHead && part->bump + size > kPartBytes) unlink(withRoom_[sizeClass], part);
  return block;
}

void RecordArena::release(void* block) {
  if (!block) return;
  Chunk* chunk = chunkOf(block);
  chunk->arena->releaseBlock(chunk, static_cast<uint8_t*>(block));
}

void RecordArena::releaseBlock(Chunk* chunk, uint8_t* block) {
  const uint32_t index = static_cast<uint32_t>((block - reinterpret_cast<uint8_t*>(chunk)) / kPartBytes);
  Part* part = &chunk->parts[index];
  // The link has to be written before the block is poisoned.
  std::memcpy(block, &part->freeHead, sizeof part->freeHead);
  part->freeHead = block;
  POISON(block, part->sizeClass * kGranule);
  --liveBlocks_;
  if (--part->live == 0) {
    emptyPart(chunk, index);
    return;
  }
  // A part that was full was in no list; it has room again now.
  if (!part->listed) push(withRoom_[part->sizeClass], part);
}

RecordArena::Part* RecordArena::freshPart(uint32_t sizeClass) {
  if (!freeParts_) mapChunk();
  Part* part = freeParts_;
  unlink(freeParts_, part);
  part->sizeClass = static_cast<uint8_t>(sizeClass);
  push(withRoom_[sizeClass], part);
  Chunk* chunk = chunkOf(part);
  // Every part in use again: the kernel may make the chunk one huge page once more.
  if (--chunk->freeParts == 0 && chunk->smallPages) {
    HugeChunks::advise(chunk, kChunkBytes, true);
    chunk->smallPages = false;
  }
  return part;
}

void RecordArena::emptyPart(Chunk* chunk, uint32_t index) {
  Part* part = &chunk->parts[index];
  if (part->listed) unlink(withRoom_[part->sizeClass], part);
  // In part 0 this skips the chunk's header page, which madvise would otherwise discard with the
  // state of every part.
  uint8_t* start = partStart(chunk, index) + firstOffset(index);
  const size_t bytes = kPartBytes - firstOffset(index);
  // allocate unpoisons only returned blocks, so space cut anew from a reused part must be
  // accessible already.
  UNPOISON(start, bytes);
  // Taken out of huge pages first, or the kernel's collapsing would fill the pages
  // given back in again.
  if (chunk->huge && !chunk->smallPages) {
    HugeChunks::advise(chunk, kChunkBytes, false);
    chunk->smallPages = true;
  }
  (void)::madvise(start, bytes, MADV_DONTNEED);
  *part = Part{};
  part->bump = firstOffset(index);
  push(freeParts_, part);
  // The last chunk stays, so that one client coming and going does not map and unmap.
  if (++chunk->freeParts == kParts && chunkCount_ > 1) unmapChunk(chunk);
}

void RecordArena::mapChunk() {
  const bool huge = chunkCount_ >= kSmallChunks;
  Chunk* chunk = new (HugeChunks::map(kChunkBytes, huge)) Chunk();
  chunk->arena = this;
  chunk->huge = huge;
  chunk->freeParts = kParts;
  chunk->next = chunks_;
  if (chunks_) chunks_->prev = chunk;
  chunks_ = chunk;
  ++chunkCount_;
  // Pushed from the last, so the first part is used first.
  for (uint32_t i = kParts; i-- > 0;) {
    chunk->parts[i].bump = firstOffset(i);
    push(freeParts_, &chunk->parts[i]);
  }
}

void RecordArena::unmapChunk(Chunk* chunk) {
  // Parts with room are listed by class and free ones in freeParts_; those links must go before
  // the chunk's memory does.
  for (Part& part : chunk->parts)
    if (part.listed) unlink(part.sizeClass ? withRoom_[part.sizeClass] : freeParts_, &part);
  if (chunk->prev)
    chunk->prev->next = chunk->next;
  else
    chunks_ = chunk->next;
  if (chunk->next) chunk->next->prev = chunk->prev;
  --chunkCount_;
  // These addresses may be mapped again for something else, so no poison may stay on them.
  UNPOISON(chunk, kChunkBytes);
  HugeChunks::unmap(chunk, kChunkBytes);
}

void RecordArena::push(Part*& head, Part* part) {
  part->prev = nullptr;
  part->next = head;
  if (head) head->prev = part;
  head = part;
  part->listed = true;
}

// head must be the list the part is in, since taking out its first part rewrites it.
void RecordArena::unlink(Part*& head, Part* part) {
  if (part->prev)
    part->prev->next = part->next;
  else
    head = part->next;
  if (part->next) part->next->prev = part->prev;
  part->prev = part->next = nullptr;
  part->listed = false;
}

uint64_t RecordArena::mappedBytes() const {
  return static_cast<uint64_t>(chunkCount_) * kChunkBytes;
}

uint64_t RecordArena::liveBlocks() const {
  return liveBlocks_;
}
