#include "server/search/keyword_list.h"

#include <cstring>

#include "i4min/memory/malloc4.h"

namespace {

// A new list starts with room for two files; its last chunk doubles up to kMaxChunk.
constexpr uint32_t kFirstCapacity = 2;
// Chunk numbers a position can hold; past it the freed chunks are closed up.
constexpr uint32_t kMaxChunks = 1u << (32 - KeywordList::kPlaceBits);

uint32_t positionOf(uint32_t chunk, uint32_t place) { return chunk << KeywordList::kPlaceBits | place; }

}  // namespace

KeywordList::~KeywordList() { clear(); }

void KeywordList::clear() {
  for (Chunk* chunk : chunks_) free4(chunk);
  chunks_.clear();
  firstChunk_ = 0;
  freedChunks_ = 0;
  live_ = 0;
  words_.clear();
  manyWords_ = false;
}

KeywordList::Chunk* KeywordList::resize(Chunk* chunk, uint32_t capacity) {
  auto* resized = static_cast<Chunk*>(realloc4(chunk, sizeof(Chunk) + capacity * sizeof(uint32_t)));
  resized->capacity = static_cast<uint16_t>(capacity);
  return resized;
}

uint32_t KeywordList::append(uint32_t slot, uint64_t order, Moved moved, void* context) {
  Chunk* last = chunks_.empty() ? nullptr : chunks_.back();
  if (last && last->used == last->capacity && last->capacity < kMaxChunk) {
    last = resize(last, last->capacity * 2u);
    chunks_.back() = last;
  }
  if (!last || last->used == last->capacity) {
    if (last && last->live * 2u < last->used) squeeze(static_cast<uint32_t>(chunks_.size() - 1), moved, context);
    last = chunks_.empty() ? nullptr : chunks_.back();
    if (!last || last->used == last->capacity) {
      if (chunks_.size() >= kMaxChunks) renumber(moved, context);
      // A list that has filled a chunk is a long one: its next chunk starts full size.
      Chunk* fresh = resize(nullptr, last && last->capacity == kMaxChunk ? kMaxChunk : kFirstCapacity);
      fresh->used = 0;
      fresh->live = 0;
      fresh->spare = 0;
      fresh->lastOrder = 0;
      chunks_.push_back(fresh);
      last = fresh;
    }
  }
  const uint32_t place = last->used++;
  last->slots()[place] = slot;
  ++last->live;
  last->lastOrder = order;
  ++live_;
  return positionOf(static_cast<uint32_t>(chunks_.size() - 1), place);
}

void KeywordList::remove(uint32_t position, Moved moved, void* context) {
  const uint32_t index = position >> kPlaceBits;
  const uint32_t place = position & (kMaxChunk - 1);
  if (index >= chunks_.size() || !chunks_[index]) return;
  Chunk* chunk = chunks_[index];
  if (place >= chunk->used || chunk->slots()[place] == kNoSlot) return;
  chunk->slots()[place] = kNoSlot;
  --chunk->live;
  --live_;
  const bool last = index + 1 == chunks_.size();
  if (chunk->live == 0) {
    if (last) {
      chunk->used = 0;  // the last chunk is kept for the next file
    } else {
      free4(chunk);
      chunks_[index] = nullptr;
      ++freedChunks_;
      while (firstChunk_ < chunks_.size() && !chunks_[firstChunk_]) ++firstChunk_;
      if (freedChunks_ * 2 > chunks_.size() && chunks_.size() > 64) renumber(moved, context);
    }
  } else if (!last && chunk->live * 2u < chunk->used) {
    squeeze(index, moved, context);
  }
  if (live_ == 0) clear();
}

void KeywordList::squeeze(uint32_t index, Moved moved, void* context) {
  Chunk* chunk = chunks_[index];
  uint32_t kept = 0;
  for (uint32_t place = 0; place < chunk->used; ++place) {
    const uint32_t slot = chunk->slots()[place];
    if (slot == kNoSlot) continue;
    if (place != kept) {
      chunk->slots()[kept] = slot;
      moved(context, slot, positionOf(index, kept));
    }
    ++kept;
  }
  chunk->used = static_cast<uint16_t>(kept);
  // A chunk that is not the last never grows again: it keeps just what it holds.
  if (index + 1 != chunks_.size()) chunks_[index] = resize(chunk, kept > 0 ? kept : 1);
}

void KeywordList::renumber(Moved moved, void* context) {
  std::vector<Chunk*> kept;
  kept.reserve(chunks_.size() - freedChunks_);
  for (Chunk* chunk : chunks_) {
    if (!chunk) continue;
    const uint32_t index = static_cast<uint32_t>(kept.size());
    for (uint32_t place = 0; place < chunk->used; ++place)
      if (chunk->slots()[place] != kNoSlot) moved(context, chunk->slots()[place], positionOf(index, place));
    kept.push_back(chunk);
  }
  chunks_.swap(kept);
  firstChunk_ = 0;
  freedChunks_ = 0;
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

KeywordList::Cursor KeywordList::first() const {
  Cursor c;
  c.chunk = firstChunk_;
  c.place = 0;
  settle(c);
  return c;
}

void KeywordList::next(Cursor& c) const {
  ++c.place;
  settle(c);
}

void KeywordList::settle(Cursor& c) const {
  while (c.chunk < chunks_.size()) {
    const Chunk* chunk = chunks_[c.chunk];
    if (chunk) {
      while (c.place < chunk->used && chunk->slots()[c.place] == kNoSlot) ++c.place;
      if (c.place < chunk->used) return;
    }
    ++c.chunk;
    c.place = 0;
  }
}
