// KeywordList: the files listed under one word hash of the keyword index, in the order
// they entered the index, with the words (in small letters) that brought them there.
// Files are named by their entry slots and kept in chunks of up to kMaxChunk, each
// named by a number from the index's ChunkPool that never changes while the chunk
// lives: a file's entry remembers the chunk that holds it, so leaving costs one short
// chunk and nothing else moves. Chunks hold no holes (a leaving file closes its gap);
// empty ones are given back in batches. Guarded by the keyword index's owner
// (the file index's lock); walking only reads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/records/chunked_array.h"
#include "server/records/growing_hash_table.h"

// The chunks of every list of one index, by number. Chunks come in two fixed sizes, each
// kind in an arena of its own that never moves, so a chunk's address follows from its
// number without a table of pointers to read. Owned by the index.
class ChunkPool {
 public:
  // A chunk's 12-byte head, then its slots.
  struct Chunk {
    uint32_t orderLow;  // order of the last file appended (48 bits, as entries keep it)
    uint16_t orderHigh;
    uint8_t capacity;
    uint8_t used;
    uint32_t owner;  // the number its list was given (see make)
    uint64_t lastOrder() const { return static_cast<uint64_t>(orderHigh) << 32 | orderLow; }
    void setLastOrder(uint64_t order) {
      orderLow = static_cast<uint32_t>(order);
      orderHigh = static_cast<uint16_t>(order >> 32);
    }
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(this + 1); }
    const uint32_t* slots() const { return reinterpret_cast<const uint32_t*>(this + 1); }
  };
  static_assert(sizeof(Chunk) == 12);
  // A list's first chunk is small (most words are in few files); later ones are large.
  // A small one is half a cache line (32 bytes, 5 files), a large one two lines (128
  // bytes, 29 files: its head is paid once for many files), so a file leaving a list
  // touches one or two lines of it.
  static constexpr uint32_t kSmall = 5;
  static constexpr uint32_t kNumberLimit = 1u << 28;
  static constexpr uint32_t kLarge = 29;

  // The chunks come in ordinary pages, folded into huge pages later: a fresh fill is
  // faster so, and a departure, whose chunk lines are fetched ahead, is as fast.
  ChunkPool() {
    small_.foldIntoHugePagesLater();
    large_.foldIntoHugePagesLater();
  }
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  Chunk* operator[](uint32_t number) const {
    if (number & kLargeBit) return &const_cast<Fixed<kLarge>&>(large_[number & ~kLargeBit]).head;
    return &const_cast<Fixed<kSmall>&>(small_[number]).head;
  }
  // Asks the processor to fetch a chunk (its lines).
  void prefetchChunk(uint32_t number) const {
    const char* chunk = reinterpret_cast<const char*>((*this)[number]);
    __builtin_prefetch(chunk);
    if (number & kLargeBit) __builtin_prefetch(chunk + 64);
  }
  // A new empty chunk, large or small, of the list its owner numbers (kept in the
  // chunk, so a file need only remember the chunk); gives its number (below
  // kNumberLimit). Throws std::bad_alloc when no number of the size is left.
  uint32_t make(bool large, uint32_t owner);
  // The owner a chunk was made for.
  uint32_t ownerOf(uint32_t number) const { return (*this)[number]->owner; }
  void release(uint32_t number);
  void clear();
  // Asks for room for `count` more chunks of each size to be made ready outside the
  // owner's lock (see ChunkedArray::prepareAhead).
  void prepareAhead(uint32_t count) {
    small_.prepareAhead(smallMade_, count);
    large_.prepareAhead(largeMade_, count);
  }
  // Bytes of the arenas and free lists (the chunks made, used or not).
  uint64_t memoryBytes() const;

 private:
  template <uint32_t N>
  struct alignas(N == kSmall ? 32 : 128) Fixed {
    Chunk head;
    uint32_t slots[N];
  };
  // Chunk numbers are 28 bits (a file's references keep them so): 2^27 chunks of each
  // size at the most, 16 GiB of large ones.
  static constexpr uint32_t kLargeBit = 1u << 27;
  static_assert(sizeof(Fixed<kSmall>) == 32 && sizeof(Fixed<kLarge>) == 128,
                "chunks of half a line and two lines, arenas of whole huge pages");

  // The arenas grow in whole huge pages (2 MiB of small chunks, 2 MiB of large ones);
  // their parts of 4,096 small or 1,024 large chunks count the chunks in use, and a part
  // nobody uses gives its pages back (a client with thousands of files leaves chunks no
  // other list will want soon).
  static constexpr unsigned kSmallArenaBits = 16;
  static constexpr unsigned kLargeArenaBits = 14;
  static constexpr unsigned kSmallBits = 12;
  static constexpr unsigned kLargeBits = 10;
  // Counts the chunk in use in its arena part.
  static void countMade(std::vector<uint32_t>& live, uint32_t index, unsigned bits);
  template <class Arena>
  static void countReleased(std::vector<uint32_t>& live, Arena& arena, uint32_t index, unsigned bits);

  ChunkedArray<Fixed<kSmall>, kSmallArenaBits> small_;
  ChunkedArray<Fixed<kLarge>, kLargeArenaBits> large_;
  std::vector<uint32_t> smallLive_;  // chunks in use, by part of the arena
  std::vector<uint32_t> largeLive_;
  uint32_t smallMade_ = 0;
  uint32_t largeMade_ = 0;
  std::vector<uint32_t> smallFree_;
  std::vector<uint32_t> largeFree_;
};

class KeywordList {
 public:
  static constexpr uint32_t kMaxChunk = ChunkPool::kLarge;
  // Most words a list remembers; with more it matches any part (see mayContain).
  static constexpr size_t kMaxWords = 8;

  KeywordList() = default;
  KeywordList(const KeywordList&) = delete;
  KeywordList& operator=(const KeywordList&) = delete;

  uint32_t hash = 0;
  uint32_t link = kNoSlot;  // the keyword table's chain, or the free list

  uint32_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Lists the file in slot, whose order is later than any listed; gives the number of
  // the chunk that holds it. owner is the list's own number, kept in its chunks.
  uint32_t append(ChunkPool& pool, uint32_t slot, uint64_t order, uint32_t owner);
  // Takes the file in slot out of the chunk numbered chunk.
  void remove(ChunkPool& pool, uint32_t chunk, uint32_t slot);
  // Frees every chunk and forgets the words.
  void clear(ChunkPool& pool);

  // Remembers a word that brought a file here (texts of the same hash may differ).
  void noteWord(const char* word, size_t length);
  // True when a word listed here may contain part: one of its remembered words does,
  // or it has seen more words than it remembers.
  bool mayContain(const char* part) const;

  // A place in the list; walk with first/seek, valid, slot and next.
  struct Cursor {
    uint32_t chunk = 0;  // index into the list's chunks
    uint32_t place = 0;
  };
  Cursor first(const ChunkPool& pool) const {
    Cursor c;
    settle(pool, c);
    return c;
  }
  // The first listed file whose order is above after; orderOf(slot) gives a file's order.
  template <class OrderOf>
  Cursor seek(const ChunkPool& pool, uint64_t after, OrderOf orderOf) const;
  bool valid(const Cursor& c) const { return c.chunk < chunks_.size(); }
  // The files of the list's chunk i (used of them), or null past the end; for fetching
  // ahead of a walk.
  const uint32_t* chunkSlots(const ChunkPool& pool, uint32_t i, uint32_t& used) const {
    if (i >= chunks_.size()) return nullptr;
    used = pool[chunks_[i]]->used;
    return pool[chunks_[i]]->slots();
  }
  uint32_t slot(const ChunkPool& pool, const Cursor& c) const {
    return pool[chunks_[c.chunk]]->slots()[c.place];
  }
  void next(const ChunkPool& pool, Cursor& c) const {
    ++c.place;
    settle(pool, c);
  }

 private:
  // Moves a cursor past the end of its chunk, and past empty chunks, to the next file.
  void settle(const ChunkPool& pool, Cursor& c) const {
    while (c.chunk < chunks_.size() && c.place >= pool[chunks_[c.chunk]]->used) {
      ++c.chunk;
      c.place = 0;
    }
  }
  void dropEmptyChunks(ChunkPool& pool);

  // Chunk numbers, in order. A chunk that empties stays until half of them are empty,
  // so that a file leaving never searches the list of chunks.
  std::vector<uint32_t> chunks_;
  uint32_t emptyChunks_ = 0;
  uint32_t live_ = 0;
  std::vector<std::string> words_;
  bool manyWords_ = false;
};

template <class OrderOf>
KeywordList::Cursor KeywordList::seek(const ChunkPool& pool, uint64_t after, OrderOf orderOf) const {
  Cursor c;
  if (after == 0) return first(pool);
  // Chunks and the files in a chunk are both in order: binary searches for the first
  // chunk whose last file is past after, and the first such file in it.
  uint32_t lo = 0, hi = static_cast<uint32_t>(chunks_.size());
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (pool[chunks_[mid]]->lastOrder() > after)
      hi = mid;
    else
      lo = mid + 1;
  }
  c.chunk = lo;
  if (!valid(c)) return c;
  const ChunkPool::Chunk* chunk = pool[chunks_[c.chunk]];
  uint32_t low = 0, high = chunk->used;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (orderOf(chunk->slots()[mid]) > after)
      high = mid;
    else
      low = mid + 1;
  }
  c.place = low;
  settle(pool, c);
  return c;
}
