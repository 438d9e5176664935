// FileEntry: the file index's entry for one distinct file hash: the file's sources (one
// per publication, in publication order), its counts, and the first record published
// for the hash (its description) packed, its "Availability" tag read as the number of
// sources (a record of at most BlockArena::kMaxBlock bytes kept in the
// index's arena, a larger one on the heap). Entries live in the index's arena and are named by slots; the
// index's lock guards every entry (readers share it, changes take it alone).
#pragma once
#include <cstdint>

#include "server/records/packed_record.h"

class i4_file;

// One publisher of a file: the client ID and port copied from its record.
struct Source {
  uint32_t clientId;
  uint16_t port;
};

// IDs above this value are high IDs (the client's own address).
constexpr uint32_t kMaxLowId = 0xFFFFFF;

class FileEntry {
 public:
  FileEntry() = default;
  ~FileEntry();

  const uint8_t* hash() const { return hash_; }
  int32_t sourceCount() const { return sourceCount_; }
  int32_t highSourceCount() const { return highSourceCount_; }
  // Source i (0 <= i < sourceCount) in publication order.
  Source source(int32_t i) const { return i == 0 ? Source{firstId_, firstPort_} : more_[i - 1]; }
  // The order in which the file entered the index (larger is later); 0 for a free slot.
  uint64_t seq() const { return seq_; }
  const PackedRecord& record() const { return record_; }
  PackedRecord& record() { return record_; }
  bool live() const { return seq_ != 0; }
  // Its record is one only clients that take large files can read (PackedRecord::wide),
  // kept here so that a search need not read the record to know.
  bool wide() const { return wide_; }

  // The record in its network form (hash, client ID, port, tags) as results carry it:
  // the ID and port are those of the first remaining source, so a result always names
  // a client that still shares the file.
  void writeRecord(i4_file& stream) const;
  void appendRecord(NetworkBytes& out) const {
    record_.appendNetwork(out, hash_, firstId_, firstPort_, sourceCount_);
  }
  // Fetches ahead the two cache lines that hold most of the record, which appendRecord
  // reads whole (a third line cost more than it saved).
  void prefetchRecord() const {
    const char* block = static_cast<const char*>(record_.block());
    __builtin_prefetch(block);
    __builtin_prefetch(block + 64);
  }
  uint32_t recordBytes() const { return 22 + record_.tagBytes(); }

  FileEntry(const FileEntry&) = delete;
  FileEntry& operator=(const FileEntry&) = delete;

 private:
  friend class FileIndex;

  // A new source; the Availability tag follows the count.
  void addSource(uint32_t clientId, uint16_t port);
  // True when clientId is one of the sources. O(sources).
  bool hasSource(uint32_t clientId) const;
  // Drops the first source of clientId; false when it has none.
  bool removeOneSource(uint32_t clientId);
  // Drops every source of clientId, giving how many.
  int32_t removeSources(uint32_t clientId);
  void removeSourceAt(int32_t i);
  // Back to a free slot: sources freed, and the record unless it is in the arena.
  void release();

  uint8_t hash_[16] = {};
  uint64_t seq_ = 0;
  uint32_t scanPrev_ = 0;
  uint32_t scanNext_ = 0;  // while the slot is free: the next free slot
  int32_t sourceCount_ = 0;
  int32_t highSourceCount_ = 0;
  // The first source, in the entry itself (with the wide mark beside it, in what would
  // otherwise be padding).
  uint32_t firstId_ = 0;
  uint16_t firstPort_ = 0;
  bool wide_ = false;
  // Sources 1.., malloc'd with room for the power of two at or above their number
  // whenever one is added (see addSource).
  Source* more_ = nullptr;
  PackedRecord record_;
};

// An entry is one cache line: a search reads a line for each file it judges.
static_assert(sizeof(FileEntry) == 64);
