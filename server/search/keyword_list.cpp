#include "server/search/keyword_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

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

void ChunkPool::clear() {
  small_.clear();
  large_.clear();
  smallLive_.clear();
  largeLive_.clear();
  smallMade_ = 0;
  largeMade_ = 0;
  smallFree_.clear();
  largeFree_.clear();
}

uint64_t ChunkPool::memoryBytes() const {
  return static_cast<uint64_t>(small_.capacity()) * sizeof(Fixed<kSmall>) +
         static_cast<uint64_t>(large_.capacity()) * sizeof(Fixed<kLarge>) +
         (smallFree_.capacity() + largeFree_.capacity() + smallLive_.capacity() + largeLive_.capacity()) *
             sizeof(uint32_t);
}

void ChunkPool::countMade(std::vector<uint32_t>& live, uint32_t index, unsigned bits) {
  const uint32_t part = index >> bits;
  if (part >= live.size()) live.resize(part + 1, 0);
  ++live[part];
}

template <class Arena>
void ChunkPool::countReleased(std::vector<uint32_t>& live, Arena& arena, uint32_t index, unsigned bits) {
  const uint32_t part = index >> bits;
  if (part < live.size() && live[part] > 0 && --live[part] == 0) arena.discardPages(part << bits, 1u << bits);
}

uint32_t ChunkPool::make(bool large, uint32_t owner) {
  std::vector<uint32_t>& free = large ? largeFree_ : smallFree_;
  uint32_t index;
  if (!free.empty()) {
    index = free.back();
    free.pop_back();
  } else if (large) {
    if (largeMade_ >= kLargeBit) throw std::bad_alloc();
    large_.reserveFor(largeMade_);
    index = largeMade_++;
  } else {
    if (smallMade_ >= kLargeBit) throw std::bad_alloc();
    small_.reserveFor(smallMade_);
    index = smallMade_++;
  }
  if (large)
    countMade(largeLive_, index, kLargeBits);
  else
    countMade(smallLive_, index, kSmallBits);
  const uint32_t number = large ? index | kLargeBit : index;
  Chunk* chunk = (*this)[number];
  chunk->setLastOrder(0);
  chunk->capacity = static_cast<uint8_t>(large ? kLarge : kSmall);
  chunk->used = 0;
  chunk->owner = owner;
  return number;
}

void ChunkPool::release(uint32_t number) {
  if (number & kLargeBit) {
    largeFree_.push_back(number & ~kLargeBit);
    countReleased(largeLive_, large_, number & ~kLargeBit, kLargeBits);
  } else {
    smallFree_.push_back(number);
    countReleased(smallLive_, small_, number, kSmallBits);
  }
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

uint32_t KeywordList::append(ChunkPool& pool, uint32_t slot, uint64_t order, uint32_t owner) {
  uint32_t number = chunks_.empty() ? kNoSlot : chunks_.back();
  ChunkPool::Chunk* last = number == kNoSlot ? nullptr : pool[number];
  if (!last || last->used == last->capacity) {
    // A list's first chunk is small; one that has filled a chunk is a long one.
    number = pool.make(last != nullptr, owner);
    chunks_.push_back(number);
    last = pool[number];
  } else if (last->used == 0 && emptyChunks_ > 0) {
    --emptyChunks_;  // an emptied last chunk in use again (a new one was never counted)
  }
  last->slots()[last->used++] = slot;
  last->setLastOrder(order);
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
  for (uint32_t *at = found, *end = slots + chunk->used - 1; at < end; ++at) at[0] = at[1];
  --chunk->used;
  --live_;
  if (chunk->used == 0 && ++emptyChunks_ * 2 > chunks_.size() && chunks_.size() > 8) dropEmptyChunks(pool);
}

void KeywordList::dropEmptyChunks(ChunkPool& pool) {
  // No entry names an empty chunk, so they go without touching any; the last chunk
  // stays, as the place of the next file.
  // A long list's chunks lie all over the pool: they are fetched some way ahead.
  constexpr size_t kAhead = 16;
  size_t kept = 0;
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (i + kAhead < chunks_.size()) pool.prefetchChunk(chunks_[i + kAhead]);
    const uint32_t number = chunks_[i];
    if (pool[number]->used == 0 && i + 1 != chunks_.size()) {
      pool.release(number);
      continue;
    }
    chunks_[kept++] = number;
  }
  chunks_.resize(kept);
  // Only the last chunk can be empty now.
  emptyChunks_ = !chunks_.empty() && pool[chunks_.back()]->used == 0 ? 1 : 0;
}

void KeywordList::noteWord(const char* word, size_t length) {
  if (manyWords_) return;
  // Words are short: compared in place rather than through a call.
  for (const std::string& known : words_) {
    if (known.size() != length) continue;
    const char* k = known.data();
    size_t i = 0;
    while (i < length && k[i] == word[i]) ++i;
    if (i == length) return;
  }
  if (words_.size() == kMaxWords) {
    manyWords_ = true;
    words_.clear();
    words_.shrink_to_fit();
    return;
  }
  words_.emplace_back(word, length);
}

bool KeywordList::mayContain(const char* part) const {
  if (manyWords_) return true;
  for (const std::string& known : words_)
    if (std::strstr(known.c_str(), part)) return true;
  return false;
}
