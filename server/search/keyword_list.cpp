#include "server/search/keyword_list.h"

#include <algorithm>
#include <cstring>

#include "i4min/memory/malloc4.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A new list starts with room for two files; its last chunk doubles up to kMaxChunk.
constexpr uint32_t kFirstCapacity = 2;

size_t bytesFor(uint32_t capacity) { return sizeof(ChunkPool::Chunk) + capacity * sizeof(uint32_t); }

// The place of slot among n slots, or n: four at a time where the processor can.
uint32_t placeOf(const uint32_t* slots, uint32_t n, uint32_t slot) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(slot));
  for (; i + 4 <= n; i += 4) {
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + i));
    const int hits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, wanted)));
    if (hits) return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i)
    if (slots[i] == slot) return i;
  return n;
}

}  // namespace

ChunkPool::~ChunkPool() { clear(); }

void ChunkPool::clear() {
  for (uint32_t n = 0; n < made_; ++n) free4(chunks_[n]);
  chunks_.clear();
  made_ = 0;
  free_.clear();
}

uint32_t ChunkPool::make(uint32_t capacity) {
  uint32_t number;
  if (!free_.empty()) {
    number = free_.back();
    free_.pop_back();
  } else {
    chunks_.reserveFor(made_);
    number = made_++;
  }
  auto* chunk = static_cast<Chunk*>(malloc4(bytesFor(capacity)));
  chunk->lastOrder = 0;
  chunk->capacity = static_cast<uint16_t>(capacity);
  chunk->used = 0;
  chunk->spare = 0;
  chunks_[number] = chunk;
  return number;
}

void ChunkPool::resize(uint32_t number, uint32_t capacity) {
  chunks_[number] = static_cast<Chunk*>(realloc4(chunks_[number], bytesFor(capacity)));
  chunks_[number]->capacity = static_cast<uint16_t>(capacity);
}

void ChunkPool::release(uint32_t number) {
  free4(chunks_[number]);
  chunks_[number] = nullptr;
  free_.push_back(number);
}

void KeywordList::clear(ChunkPool& pool) {
  for (uint32_t number : chunks_) pool.release(number);
  chunks_.clear();
  chunks_.shrink_to_fit();
  emptyChunks_ = 0;
  live_ = 0;
  words_.clear();
  words_.shrink_to_fit();
  manyWords_ = false;
}

uint32_t KeywordList::append(ChunkPool& pool, uint32_t slot, uint64_t order) {
  uint32_t number = chunks_.empty() ? kNoSlot : chunks_.back();
  ChunkPool::Chunk* last = number == kNoSlot ? nullptr : pool[number];
  if (last && last->used == last->capacity) {
    if (last->capacity < kMaxChunk) {
      pool.resize(number, std::min<uint32_t>(kMaxChunk, last->capacity * 2u));
      last = pool[number];
    } else {
      // A list that has filled a chunk is a long one: its next chunk starts full size.
      number = pool.make(kMaxChunk);
      chunks_.push_back(number);
      last = pool[number];
    }
  } else if (!last) {
    number = pool.make(kFirstCapacity);
    chunks_.push_back(number);
    last = pool[number];
  }
  if (last->used == 0 && emptyChunks_ > 0) --emptyChunks_;  // an emptied last chunk in use again
  last->slots()[last->used++] = slot;
  last->lastOrder = order;
  ++live_;
  return number;
}

void KeywordList::remove(ChunkPool& pool, uint32_t number, uint32_t slot) {
  ChunkPool::Chunk* chunk = pool[number];
  if (!chunk) return;
  uint32_t* slots = chunk->slots();
  uint32_t* found = slots + placeOf(slots, chunk->used, slot);
  if (found == slots + chunk->used) return;
  // At most kMaxChunk - 1 slots close the gap: a loop, not a call.
  for (uint32_t* at = found, *end = slots + chunk->used - 1; at < end; ++at) at[0] = at[1];
  --chunk->used;
  --live_;
  if (chunk->used == 0) {
    if (chunk->capacity > kFirstCapacity) pool.resize(number, kFirstCapacity);
    if (++emptyChunks_ * 2 > chunks_.size() && chunks_.size() > 8) dropEmptyChunks(pool);
  } else if (chunk->used * 4u <= chunk->capacity && chunk->capacity > kFirstCapacity) {
    pool.resize(number, std::max<uint32_t>(kFirstCapacity, chunk->capacity / 2u));
  }
}

void KeywordList::dropEmptyChunks(ChunkPool& pool) {
  // No entry names an empty chunk, so they go without touching any; the last chunk
  // stays, as the place of the next file.
  size_t kept = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const uint32_t number = chunks_[i];
    if (pool[number]->used == 0 && i + 1 != chunks_.size()) {
      pool.release(number);
      continue;
    }
    chunks_[kept++] = number;
  }
  chunks_.resize(kept);
  emptyChunks_ = 0;
  for (uint32_t number : chunks_)
    if (pool[number]->used == 0) ++emptyChunks_;
}

void KeywordList::noteWord(const char* word) {
  if (manyWords_) return;
  for (const std::string& known : words_)
    if (known == word) return;
  if (words_.size() == kMaxWords) {
    manyWords_ = true;
    words_.clear();
    words_.shrink_to_fit();
    return;
  }
  words_.emplace_back(word);
}

bool KeywordList::mayContain(const char* part) const {
  if (manyWords_) return true;
  for (const std::string& known : words_)
    if (std::strstr(known.c_str(), part)) return true;
  return false;
}
