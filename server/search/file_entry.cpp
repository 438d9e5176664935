#include "server/search/file_entry.h"

#include <bit>
#include <cstring>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "server/records/block_arena.h"

FileEntry::~FileEntry() { release(); }

void FileEntry::release() {
  free4(more_);
  more_ = nullptr;
  // Small records are views into the index's arena, which frees them; larger ones are
  // the record's own.
  if (record_.blockBytes() <= BlockArena::kMaxBlock)
    record_.releaseBlock();
  else
    record_.clear();
  sourceCount_ = 0;
  highSourceCount_ = 0;
  seq_ = 0;
  wide_ = false;
}

void FileEntry::addSource(uint32_t clientId, uint16_t port) {
  const Source source{clientId, port};
  if (sourceCount_ == 0) {
    firstId_ = clientId;
    firstPort_ = port;
  } else {
    const uint32_t extra = static_cast<uint32_t>(sourceCount_);  // sources in more_ after this one
    // more_ has room for the power of two at or above the sources it holds.
    if (extra == 1 || std::has_single_bit(extra - 1))
      more_ = static_cast<Source*>(realloc4(more_, std::bit_ceil(extra) * sizeof(Source)));
    more_[extra - 1] = source;
  }
  ++sourceCount_;
  if (clientId > kMaxLowId) ++highSourceCount_;
}

bool FileEntry::hasSource(uint32_t clientId) const {
  if (sourceCount_ > 0 && firstId_ == clientId) return true;
  for (int32_t i = 1; i < sourceCount_; ++i)
    if (more_[i - 1].clientId == clientId) return true;
  return false;
}

void FileEntry::removeSourceAt(int32_t i) {
  const Source gone = source(i);
  if (i == 0) {
    if (sourceCount_ > 1) {
      firstId_ = more_[0].clientId;
      firstPort_ = more_[0].port;
      i = 1;
    }
  }
  // Close the gap in more_ (index i-1 onwards).
  if (i >= 1 && sourceCount_ > 1) {
    const int32_t extras = sourceCount_ - 1;
    std::memmove(more_ + (i - 1), more_ + i, static_cast<size_t>(extras - i) * sizeof(Source));
  }
  --sourceCount_;
  if (gone.clientId > kMaxLowId) --highSourceCount_;
  if (sourceCount_ <= 1) {
    free4(more_);
    more_ = nullptr;
  } else if (std::has_single_bit(static_cast<uint32_t>(sourceCount_ - 1))) {
    // Keep the capacity rule of addSource: exactly the power of two at their number.
    more_ = static_cast<Source*>(realloc4(more_, static_cast<uint32_t>(sourceCount_ - 1) * sizeof(Source)));
  }
}

bool FileEntry::removeOneSource(uint32_t clientId) {
  for (int32_t i = 0; i < sourceCount_; ++i) {
    if (source(i).clientId != clientId) continue;
    removeSourceAt(i);
    return true;
  }
  return false;
}

int32_t FileEntry::removeSources(uint32_t clientId) {
  int32_t removed = 0;
  for (int32_t i = 0; i < sourceCount_;) {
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
  record_.writeNetwork(stream, hash_, firstId_, firstPort_, sourceCount_);
}
