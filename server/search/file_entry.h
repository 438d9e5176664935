// FileEntry: the file index's entry for one distinct file hash: the file's sources (one
// per publication, in publication order), its counts, and the first record published
// for the hash (its description) packed, its "Availability" tag read as the number of
// sources (a record of at most BlockArena::kMaxBlock bytes kept in the
// index's arena, a larger one on the heap). Entries live in the index's arena and are
// named by slots; the index's lock guards every entry (readers share it, changes take
// it alone).
//
// An entry is 48 bytes: its record and its later sources are 48-bit addresses (user
// space addresses fit in 47 bits) with marks in their spare bits, and its order
// number is 48 bits. What a search judges (record, order, marks, whether there is more
// than one source) is in its first 16 bytes, which never straddle a cache line.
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
  // Largest order number an entry holds (48 bits).
  static constexpr uint64_t kMaxSeq = (uint64_t{1} << 48) - 1;

  FileEntry() = default;
  ~FileEntry();

  const uint8_t* hash() const { return hash_; }
  int32_t sourceCount() const {
    if (recordBits() & kManyMark) return static_cast<int32_t>(moreBlock()->count);
    return static_cast<int32_t>(moreBits() & kHasFirst);
  }
  // The source count of a live entry (at least one source), from the first 16 bytes
  // alone unless the file has more than one: the value its Availability tag reads as.
  int32_t availability() const {
    return (recordBits() & kManyMark) ? static_cast<int32_t>(moreBlock()->count) : 1;
  }
  int32_t highSourceCount() const {
    const SourceBlock* more = moreBlock();
    if (more) return static_cast<int32_t>(more->high);
    return (moreBits() & kHasFirst) && firstId_ > kMaxLowId ? 1 : 0;
  }
  // True when a source has a high ID (cheaper than highSourceCount: no second line).
  bool hasHighSource() const { return (recordBits() & kHighMark) != 0; }
  // Source i (0 <= i < sourceCount) in publication order.
  Source source(int32_t i) const { return i == 0 ? Source{firstId_, firstPort_} : moreBlock()->more[i - 1]; }
  // The order in which the file entered the index (larger is later); 0 for a free slot.
  uint64_t seq() const { return static_cast<uint64_t>(seqHigh_) << 32 | seqLow_; }
  bool live() const { return seqLow_ != 0 || seqHigh_ != 0; }
  // Its record is one only clients that take large files can read (PackedRecord::wide),
  // kept here so that a search need not read the record to know.
  bool wide() const { return (recordBits() & kWideMark) != 0; }

  // A read-only view of the entry's packed record (valid while the entry is unchanged).
  class RecordView {
   public:
    explicit RecordView(uint8_t* block) : record_() { record_.holdBlock(block); }
    ~RecordView() {}  // the block is the entry's: the view never frees it
    RecordView(const RecordView&) = delete;
    RecordView& operator=(const RecordView&) = delete;
    const PackedRecord* operator->() const { return &record_; }
    const PackedRecord& operator*() const { return record_; }

   private:
    union {
      PackedRecord record_;
    };
  };
  RecordView record() const { return RecordView(block()); }
  // The record's block, for a prefetch.
  const void* recordBlock() const { return block(); }

  // The record in its network form (hash, client ID, port, tags) as results carry it:
  // the ID and port are those of the first remaining source, so a result always names
  // a client that still shares the file.
  void writeRecord(i4_file& stream) const;
  void appendRecord(NetworkBytes& out) const {
    record()->appendNetwork(out, hash_, firstId_, firstPort_, availability());
  }
  // Fetches ahead the two cache lines that hold most of the record, which appendRecord
  // reads whole (a third line cost more than it saved), and the line of the entry the
  // search did not read.
  void prefetchRecord() const {
    const char* at = static_cast<const char*>(recordBlock());
    __builtin_prefetch(at);
    __builtin_prefetch(at + 64);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 47);
  }
  uint32_t recordBytes() const { return 22 + record()->tagBytes(); }

  FileEntry(const FileEntry&) = delete;
  FileEntry& operator=(const FileEntry&) = delete;

 private:
  friend class FileIndex;

  // The sources past the first, with the counts of all of them, on the heap for a file
  // with more than one: room for the power of two at or above count - 1.
  struct SourceBlock {
    uint32_t count;  // every source, the first included
    uint32_t high;   // those with a high ID
    Source more[1];  // sources 1 .. count - 1
  };
  static constexpr uint64_t kWideMark = 1;                  // in the record's address
  static constexpr uint64_t kHighMark = 2;                  // in the record's address
  static constexpr uint64_t kManyMark = uint64_t{1} << 47;  // in the record's: later sources exist
  static constexpr uint64_t kHasFirst = 1;                  // in the later sources' address
  static constexpr uint64_t kRecordMarks = kWideMark | kHighMark | kManyMark;

  uint64_t recordBits() const { return static_cast<uint64_t>(recordHigh_) << 32 | recordLow_; }
  void setRecordBits(uint64_t bits) {
    // 48 bits: the record's address below 2^47 and the marks.
    recordLow_ = static_cast<uint32_t>(bits);
    recordHigh_ = static_cast<uint16_t>(bits >> 32);
  }
  uint64_t moreBits() const { return static_cast<uint64_t>(moreHigh_) << 32 | moreLow_; }
  void setMoreBits(uint64_t bits) {
    moreLow_ = static_cast<uint32_t>(bits);
    moreHigh_ = static_cast<uint16_t>(bits >> 32);
  }
  uint8_t* block() const { return reinterpret_cast<uint8_t*>(recordBits() & ~kRecordMarks); }
  SourceBlock* moreBlock() const { return reinterpret_cast<SourceBlock*>(moreBits() & ~kHasFirst); }
  // True when an entry can keep block as its record: 4-byte aligned, below 2^47.
  static bool holds(const uint8_t* block) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    return (at >> 47) == 0 && (at & kRecordMarks) == 0;
  }
  // Tells the leak checker (in sanitized builds) that a heap block an entry keeps is
  // held: the entry's 48-bit addresses are not pointers it can see.
  static void heldInEntry(const void* block);
  // Takes block (see holds) as the entry's record.
  void setBlock(uint8_t* block, bool wide);
  void setSeq(uint64_t seq) {
    seqLow_ = static_cast<uint32_t>(seq);
    seqHigh_ = static_cast<uint16_t>(seq >> 32);
  }
  void setHighMark(bool on) { setRecordBits(on ? recordBits() | kHighMark : recordBits() & ~kHighMark); }
  // Points the entry at more (null: none), keeping its first-source mark.
  void setMoreBlock(SourceBlock* more, bool hasFirst);

  // A new source.
  void addSource(uint32_t clientId, uint16_t port);
  // True when clientId is one of the sources. O(sources).
  bool hasSource(uint32_t clientId) const;
  // Drops the first source of clientId; false when it has none.
  bool removeOneSource(uint32_t clientId);
  // Drops every source of clientId, giving how many.
  int32_t removeSources(uint32_t clientId);
  void removeSourceAt(int32_t i);
  // Back to a free slot: sources freed, and the record unless it is in the arena
  // (BlockArena::kMaxBlock bytes or fewer); gives the record's block and its bytes.
  void release();

  // First 16 bytes: what a search judges by.
  uint32_t recordLow_ = 0;  // the record's address and marks (48 bits)
  uint16_t recordHigh_ = 0;
  uint16_t seqHigh_ = 0;  // the order number (48 bits)
  uint32_t seqLow_ = 0;
  uint32_t firstId_ = 0;  // the first source
  uint8_t hash_[16] = {};
  uint32_t scanPrev_ = 0;
  uint32_t scanNext_ = 0;  // while the slot is free: the next free slot
  uint32_t moreLow_ = 0;   // the later sources' block and the first-source mark (48 bits)
  uint16_t moreHigh_ = 0;
  uint16_t firstPort_ = 0;
};

static_assert(sizeof(FileEntry) == 48, "an entry is 48 bytes");
