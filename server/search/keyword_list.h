// KeywordList: the files listed under one word hash of the keyword index, in the order
// they entered the index, with the words (in small letters) that brought them there.
// Files are named by their entry slots and kept in chunks of up to 1024; a file's
// position (chunk number and place, which its entry remembers) lets it leave in
// constant time, leaving a hole. Chunks are squeezed once half of them is holes and
// freed when empty, so the list stays within twice what it holds; a squeeze tells the
// owner the new positions of the files it moved. Guarded by the keyword index's owner
// (the file index's lock); walking only reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/records/growing_hash_table.h"

class KeywordList {
 public:
  static constexpr uint32_t kPlaceBits = 10;
  static constexpr uint32_t kMaxChunk = 1u << kPlaceBits;
  // Most words a list remembers; with more it matches any part (see mayContain).
  static constexpr size_t kMaxWords = 8;

  // Told the new position of a file whose place changed.
  using Moved = void (*)(void* context, uint32_t slot, uint32_t position);

  KeywordList() = default;
  ~KeywordList();
  KeywordList(const KeywordList&) = delete;
  KeywordList& operator=(const KeywordList&) = delete;

  uint32_t hash = 0;
  uint32_t link = kNoSlot;  // the keyword table's chain, or the free list

  uint32_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Lists the file in slot, whose order is later than any listed; gives its position.
  uint32_t append(uint32_t slot, uint64_t order, Moved moved, void* context);
  // Takes out the file at position.
  void remove(uint32_t position, Moved moved, void* context);
  // Frees every chunk and forgets the words.
  void clear();

  // Remembers a word that brought a file here (texts of the same hash may differ).
  void noteWord(const char* word);
  // True when a word listed here may contain part: one of its remembered words does,
  // or it has seen more words than it remembers.
  bool mayContain(const char* part) const;

  // A place in the list; walk with first/seek, valid, slot and next.
  struct Cursor {
    uint32_t chunk = 0;
    uint32_t place = 0;
  };
  Cursor first() const;
  // The first listed file whose order is above after; orderOf(slot) gives a file's order.
  template <class OrderOf>
  Cursor seek(uint64_t after, OrderOf orderOf) const;
  bool valid(const Cursor& c) const { return c.chunk < chunks_.size(); }
  uint32_t slot(const Cursor& c) const { return chunks_[c.chunk]->slots()[c.place]; }
  void next(Cursor& c) const;

 private:
  struct Chunk {
    uint64_t lastOrder;  // order of the last file appended
    uint16_t capacity;
    uint16_t used;       // places handed out, holes included
    uint16_t live;
    uint16_t spare;
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* slots() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  };
  static Chunk* resize(Chunk* chunk, uint32_t capacity);
  // Past c's place to the next file, skipping holes and freed chunks.
  void settle(Cursor& c) const;
  void squeeze(uint32_t index, Moved moved, void* context);
  void renumber(Moved moved, void* context);

  std::vector<Chunk*> chunks_;  // owned; null where a chunk was freed
  uint32_t firstChunk_ = 0;     // no chunk before it holds a file
  uint32_t freedChunks_ = 0;
  uint32_t live_ = 0;
  std::vector<std::string> words_;
  bool manyWords_ = false;
};

template <class OrderOf>
KeywordList::Cursor KeywordList::seek(uint64_t after, OrderOf orderOf) const {
  Cursor c = first();
  if (after == 0 || !valid(c)) return c;
  // Chunks and the places in a chunk are both in order: a binary search for the first
  // one past after, where a freed chunk or a hole counts as what follows it.
  const uint32_t chunkCount = static_cast<uint32_t>(chunks_.size());
  auto chunkPast = [&](uint32_t i) {
    while (i < chunkCount && !chunks_[i]) ++i;
    return i == chunkCount || chunks_[i]->lastOrder > after;
  };
  uint32_t lo = c.chunk, hi = chunkCount;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (chunkPast(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  while (lo < chunkCount && !chunks_[lo]) ++lo;
  c.chunk = lo;
  c.place = 0;
  if (!valid(c)) return c;
  const Chunk* chunk = chunks_[c.chunk];
  auto placePast = [&](uint32_t p) {
    while (p < chunk->used && chunk->slots()[p] == kNoSlot) ++p;
    return p == chunk->used || orderOf(chunk->slots()[p]) > after;
  };
  uint32_t low = 0, high = chunk->used;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (placePast(mid))
      high = mid;
    else
      low = mid + 1;
  }
  c.place = low;
  settle(c);
  return c;
}
