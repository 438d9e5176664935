#include "server/search/file_entry.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "server/records/block_arena.h"
#include "server/records/leak_checker.h"

void FileEntry::heldInEntry(const void* block) { leak_checker::held(block); }

namespace {

// Addresses an entry can hold: below 2^47 (user space on the systems the server runs on).
bool fits47(const void* at) { return (reinterpret_cast<uintptr_t>(at) >> 47) == 0; }

}  // namespace

FileEntry::~FileEntry() { release(); }

void FileEntry::setBlock(uint8_t* block, bool wide) {
  if (!holds(block)) throw std::bad_alloc();
  setRecordBits(reinterpret_cast<uintptr_t>(block) | (wide ? kWideMark : 0) |
                (recordBits() & (kHighMark | kManyMark)));
}

void FileEntry::setMoreBlock(SourceBlock* more, bool hasFirst) {
  setMoreBits(reinterpret_cast<uintptr_t>(more) | (hasFirst ? kHasFirst : 0));
  setRecordBits(more ? recordBits() | kManyMark : recordBits() & ~kManyMark);
}

void FileEntry::release() {
  free4(moreBlock());
  setMoreBits(0);
  // Small records are views into the index's arena, which frees them; larger ones are
  // the entry's own.
  if (uint8_t* at = block()) {
    PackedRecord record;
    record.holdBlock(at);
    if (record.blockBytes() <= BlockArena::kMaxBlock) record.releaseBlock();
  }
  setRecordBits(0);
  setSeq(0);
}

void FileEntry::addSource(uint32_t clientId, uint16_t port) {
  const int32_t count = sourceCount();
  if (count == 0) {
    firstId_ = clientId;
    firstPort_ = port;
    setMoreBlock(nullptr, true);
  } else {
    SourceBlock* more = moreBlock();
    const uint32_t extra = static_cast<uint32_t>(count);  // sources past the first after this one
    // The block has room for the power of two at or above the sources past the first.
    if (extra == 1 || std::has_single_bit(extra - 1)) {
      const size_t bytes = offsetof(SourceBlock, more) + std::bit_ceil(extra) * sizeof(Source);
      auto* grown = static_cast<SourceBlock*>(realloc4(more, bytes));
      if (!fits47(grown)) {
        free4(grown);
        throw std::bad_alloc();
      }
      if (!more) {
        grown->count = 1;
        grown->high = firstId_ > kMaxLowId ? 1 : 0;
      }
      more = grown;
      heldInEntry(more);
      setMoreBlock(more, true);
    }
    more->more[extra - 1] = Source{clientId, port};
    ++more->count;
    if (clientId > kMaxLowId) ++more->high;
  }
  if (clientId > kMaxLowId) setHighMark(true);
}

bool FileEntry::hasSource(uint32_t clientId) const {
  const int32_t count = sourceCount();
  if (count > 0 && firstId_ == clientId) return true;
  const SourceBlock* more = moreBlock();
  for (int32_t i = 1; i < count; ++i)
    if (more->more[i - 1].clientId == clientId) return true;
  return false;
}

void FileEntry::removeSourceAt(int32_t i) {
  const int32_t count = sourceCount();
  SourceBlock* more = moreBlock();
  if (!more) {
    // The only source.
    setMoreBlock(nullptr, false);
    setHighMark(false);
    return;
  }
  const Source gone = source(i);
  if (i == 0) {
    firstId_ = more->more[0].clientId;
    firstPort_ = more->more[0].port;
    i = 1;
  }
  // Close the gap in the later sources (index i-1 onwards).
  const int32_t extras = count - 1;
  std::memmove(more->more + (i - 1), more->more + i, static_cast<size_t>(extras - i) * sizeof(Source));
  --more->count;
  if (gone.clientId > kMaxLowId) --more->high;
  const uint32_t left = more->count;
  const uint32_t high = more->high;
  if (left <= 1) {
    free4(more);
    setMoreBlock(nullptr, true);
  } else if (std::has_single_bit(left - 1)) {
    // Keep the capacity rule of addSource: exactly the power of two at their number.
    more =
        static_cast<SourceBlock*>(realloc4(more, offsetof(SourceBlock, more) + (left - 1) * sizeof(Source)));
    heldInEntry(more);
    setMoreBlock(more, true);
  }
  setHighMark(high > 0);
}

bool FileEntry::removeOneSource(uint32_t clientId) {
  for (int32_t i = 0, n = sourceCount(); i < n; ++i) {
    if (source(i).clientId != clientId) continue;
    removeSourceAt(i);
    return true;
  }
  return false;
}

int32_t FileEntry::removeSources(uint32_t clientId) {
  int32_t removed = 0;
  for (int32_t i = 0; i < sourceCount();) {
    if (source(i).clientId == clientId) {
      removeSourceAt(i);
      ++removed;
    } else {
      ++i;
    }
  }
  return removed;
}

void FileEntry::writeRecord(i4_file& stream) const {
  record()->writeNetwork(stream, hash_, firstId_, firstPort_, availability());
}
