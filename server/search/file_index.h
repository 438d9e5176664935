// FileIndex: the server's one store of what its clients share. Every published record
// is filed under its 16-byte file hash in a FileEntry; the first record of a file is
// its description, every publication a source. Clients search the descriptions, ask
// for the sources of a hash, and a departing connection withdraws its publications.
//
// Inside: entries live in an arena of slots that never moves; a growing hash table
// finds them by hash; every entry also hangs, in the order it entered, on one of the
// tableSize scan lists (by the first four bytes of its hash), which the full scan walks
// so that its order and paging do not change as the table grows.
//
// indexLock is a reader-writer lock: search(), find() and what they give are used with
// it held shared (readers never wait for each other) and results are serialised before
// it is released; publish() and withdraw() take it alone themselves, in short steps of
// a few records each. fileCount has its own lock. Any thread may call. The index owns
// the published records; result lists only refer to its entries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "i4min/thread/critical_section.h"
#include "i4min/thread/rw_lock.h"
#include "server/core/ptr_list.h"
#include "server/records/block_arena.h"
#include "server/records/bucket_table.h"
#include "server/records/chunked_array.h"
#include "server/search/file_entry.h"
#include "server/search/search.h"

class FileList;
class Filter;
class i4_file;
class Meta;

// One source a connection added: its entry's slot and the low half of the entry's
// order number, which tells a reused slot apart.
struct Publication {
  uint32_t slot;
  uint32_t seq;
};
using Publications = std::vector<Publication>;

// A page of search results: entries of the index, valid while its lock is held.
using FoundFiles = std::vector<const FileEntry*>;

// A record on its way into the index, made before the index's lock is taken: its hash,
// its tags packed with the bytes the index reserves (a block in the buffer of the step
// or offer it came in, so packing allocates nothing a record), and the words it is to
// be listed under (each a hash and where its text stands in the record's tags).
struct IncomingRecord {
  static constexpr int kMaxWords = 10;
  struct Word {
    uint32_t hash;
    uint32_t offset;  // from record.tags().at
    uint32_t length;
  };
  uint8_t hash[16] = {};
  uint32_t clientId = 0;  // the source it makes
  uint16_t port = 0;
  uint32_t blockAt = 0;  // its packed block's place and bytes in the buffer
  uint32_t blockBytes = 0;
  Word words[kMaxWords] = {};
  uint32_t wordCount = 0;
  bool overflow = false;  // words that were not listed (past the tenth, or cut)
};

class FileIndex {
 public:
  // Entries come in chunks of one huge page: 43,690 entries of 48 bytes in 2 MiB.
  static constexpr uint32_t kEntriesPerChunk = (2u << 20) / 48;

  FileIndex();

  // Virtual operations in their fixed order; the keyword index overrides all four.
  // indexLock held alone: files record under its hash (taking ownership) and gives its
  // entry; slot, when given, receives the entry's slot.
  virtual FileEntry* addRecord(Meta* record, uint32_t* slot = nullptr) I4_REQUIRES(indexLock_);
  virtual ~FileIndex();
  // Empties the index and starts it with n buckets (its scan lists stay n).
  virtual void initialise(uint32_t buckets);
  // indexLock held (shared is enough): appends one page of matching entries to results,
  // at most max, continuing from search's resume position, and leaves the position
  // pending (bucket >= 0) when more may follow, else (-1, 0). A searcher with a low ID
  // sees only files with at least one high-ID source.
  virtual void search(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId)
      I4_REQUIRES_SHARED(indexLock_);

  // Files every record of list that no filter refuses, destroys the others; the
  // records are the index's afterwards and the list is left empty. When added is
  // given, every source made is appended to it.
  void publish(FileList& list, Publications* added = nullptr);
  // What one offer may file: records of at most maxTags tags and maxTagBytes bytes of
  // tag values (0 bounds nothing; larger ones are skipped), and at most roomForFiles
  // records in all (the rest is ignored). The counts of what was left out come back.
  struct OfferLimits {
    uint32_t maxTags = 0;
    uint64_t maxTagBytes = 0;
    size_t roomForFiles = SIZE_MAX;
    size_t tooLarge = 0;    // out: records skipped for their size
    size_t beyond = 0;      // out: records ignored past maxFiles
    size_t refused = 0;     // out: records skipped for a tag the server does not take
    bool cutShort = false;  // out: the offer ended before the records its count declared
    bool damaged = false;   // out: a record after the first could not be read; the rest went
  };
  // The same for an offer in its network form (a record list), read straight into the
  // index's form, every record stamped with clientId and port. An offer that ends
  // before its count files what it holds; a record that cannot be read but whose end
  // is known is skipped; one that cannot be delimited ends the offer, which keeps the
  // whole records before it. False, with nothing published, only when the first record
  // cannot be delimited (with the messages the list's own reader prints).
  bool publishOffer(i4_file& offer, uint32_t clientId, uint16_t port, Publications* added = nullptr,
                    OfferLimits* limits = nullptr);
  // Drops the source each publication made for clientId (stale ones are skipped);
  // entries left without a source are destroyed. Costs what was published.
  void withdraw(const Publications& publications, uint32_t clientId);
  // Drops every source of clientId by walking the whole index (tools and tests).
  void removeClientFiles(uint32_t clientId);
  // indexLock held: the entry for hash, or null.
  const FileEntry* find(const uint8_t* hash) const I4_REQUIRES_SHARED(indexLock_);
  // indexLock held: a copy of the entry's record as results carry it (caller owns).
  std::unique_ptr<Meta> recordOf(const FileEntry& entry) const I4_REQUIRES_SHARED(indexLock_);
  // Number of publications (sources) in the index, not of distinct files.
  int32_t fileCount();
  // indexLock held: distinct files, and the buckets of the growing table.
  uint32_t entryCount() const I4_REQUIRES_SHARED(indexLock_) { return liveEntries_; }
  uint32_t bucketCount() const I4_REQUIRES_SHARED(indexLock_) { return table_.bucketCount(); }
  uint32_t scanListCount() const I4_REQUIRES_SHARED(indexLock_) {
    return static_cast<uint32_t>(scanHeads_.size());
  }
  // indexLock held (shared is enough): bytes the index holds, as far as it keeps count:
  // its arenas and tables (as made, used or not), the packed descriptions and the
  // sources past each file's first; the keyword index adds its lists' arenas and table.
  // Cheap: O(1), no walk. (Chunk lists and remembered words of keyword lists are not
  // counted.)
  virtual uint64_t memoryBytes() I4_REQUIRES_SHARED(indexLock_);
  // indexLock held (shared is enough): the arenas and tables by part, as made (used or
  // not), for measuring where the bytes go: the entries, the file table (hash table
  // and scan lists), the packed records' arena, and the keyword lists (their chunks,
  // list objects and table; 0 in the plain index). O(1).
  struct MemoryParts {
    uint64_t entries = 0;
    uint64_t fileTable = 0;
    uint64_t recordArena = 0;
    uint64_t wordLists = 0;
  };
  virtual MemoryParts memoryParts() I4_REQUIRES_SHARED(indexLock_);
  // True when no filter matches the record. Filters only change at start-up.
  bool isAllowed(Meta& record);
  bool isAllowed(const PackedTags& tags);
  // Start-up only: puts a filter in force; the index owns it.
  void addFilter(Filter* filter);
  int filterCount() { return filters_.count(); }

  i4_rw_lock& indexLock() I4_RETURN_CAPABILITY(indexLock_) { return indexLock_; }

  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

 protected:
  // Readers (searches, sources) share it; publishing and withdrawing take it alone, in
  // short steps. The keyword index's tables are guarded by it too.
  i4_rw_lock indexLock_;

  // A searcher sees an entry when it has a high ID or the entry has a high-ID source.
  static bool visibleTo(const FileEntry& entry, uint32_t searcherId) {
    return searcherId > kMaxLowId || entry.hasHighSource();
  }
  // A record only clients that take large files can read goes to no other asker.
  static bool readableBy(const FileEntry& entry, const Search& search) {
    return search.takesLargeFiles() || !entry.wide();
  }
  // Before the lock: finds what a record needs once it is filed (the keyword index:
  // its words) and gives the bytes to reserve in its packed record. The base: none.
  virtual uint32_t prepare(const PackedTags& tags, IncomingRecord& incoming) const;
  // indexLock held alone: a new entry has just been given incoming's record (the
  // keyword index lists its words).
  virtual void enter(uint32_t slot, FileEntry& entry, const IncomingRecord& incoming) I4_REQUIRES(indexLock_);
  // indexLock held alone: the entry is about to be destroyed (its last source left).
  virtual void forget(uint32_t slot, FileEntry& entry) I4_REQUIRES(indexLock_);
  // Withdrawals fetch what forget will touch a few publications ahead of the work (the
  // entry and its record are on their way by then).
  virtual void prefetchForget(const FileEntry& entry) const I4_REQUIRES(indexLock_);
  // indexLock held alone: asks for what filing `records` more records may grow into
  // to be made ready before the next step takes the lock (HugeChunks::prepare).
  virtual void prepareGrowth(uint32_t records) I4_REQUIRES(indexLock_);
  // The full scan in scan-list order.
  void scan(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId)
      I4_REQUIRES_SHARED(indexLock_);

  FileEntry& entryAt(uint32_t slot) I4_REQUIRES(indexLock_) { return entries_[slot]; }
  const FileEntry& entryAt(uint32_t slot) const I4_REQUIRES_SHARED(indexLock_) { return entries_[slot]; }
  // The same for a reader holding the lock shared.
  const FileEntry& entryRead(uint32_t slot) const I4_REQUIRES_SHARED(indexLock_) { return entries_[slot]; }

  static const char* availabilityName();

 private:
  // Packs what builder holds into incoming, as prepare asks.
  // Packs what builder holds into incoming, its block appended to blocks.
  void makeIncoming(PackedTagsBuilder& builder, const uint8_t* hash, IncomingRecord& incoming,
                    std::vector<uint8_t>& blocks) const;
  // indexLock held alone: files incoming as a new source, unless its client (other
  // than 0, which every client not logged in shares) is a source of the file already;
  // gives the entry, and in added whether a source was made.
  FileEntry* file(const IncomingRecord& incoming, const uint8_t* blocks, uint32_t& slot, bool& added)
      I4_REQUIRES(indexLock_);
  // indexLock taken here: files every record, in steps; gives how many sources it made.
  int32_t fileAll(const std::vector<IncomingRecord>& records, const std::vector<uint8_t>& blocks,
                  Publications* added) I4_EXCLUDES(indexLock_);
  uint32_t tableHash(const uint8_t* hash) const;
  uint32_t findSlot(const uint8_t* hash) const I4_REQUIRES_SHARED(indexLock_);
  uint32_t takeSlot() I4_REQUIRES(indexLock_);
  // Gives the arena's trailing chunks back once no live entry is left in them (after a
  // client with many files left): the free slots past them leave the free list and the
  // high-water mark comes down.
  void releaseEmptyTail() I4_REQUIRES(indexLock_);
  // indexLock held: the entry in slot, or null when the slot is past the arena or empty.
  const FileEntry* liveAt(uint32_t slot) const I4_REQUIRES_SHARED(indexLock_);
  // indexLock held alone: unlinks and frees the entry in slot.
  void dropEntry(uint32_t slot) I4_REQUIRES(indexLock_);
  void addFileCount(int32_t delta);

  i4_critical_section fileCountLock_;
  int32_t fileCount_ I4_GUARDED_BY(fileCountLock_) = 0;

  // Everything below is guarded by indexLock_.
  // The packed records of at most BlockArena::kMaxBlock bytes (nearly all of them),
  // copied here as their entries are made: no malloc header and rounding a record.
  // Declared before the entries, which read their records as they go.
  BlockArena records_ I4_GUARDED_BY(indexLock_);
  static_assert(kEntriesPerChunk * sizeof(FileEntry) <= (2u << 20));
  ChunkedArray<FileEntry, 0, kEntriesPerChunk> entries_ I4_GUARDED_BY(indexLock_);
  uint32_t slotsMade_ I4_GUARDED_BY(indexLock_) = 0;  // slots ever handed out (the arena's high-water mark)
  uint32_t freeSlots_ I4_GUARDED_BY(indexLock_) =
      kNoSlot;  // free slots, linked through their entries' scanNext_
  uint32_t liveEntries_ I4_GUARDED_BY(indexLock_) = 0;
  std::vector<uint32_t> liveInChunk_ I4_GUARDED_BY(indexLock_);  // live entries in each chunk of entries_
  uint64_t recordBytes_ I4_GUARDED_BY(indexLock_) = 0;           // blocks of the live entries' packed records
  uint64_t nextSeq_ I4_GUARDED_BY(indexLock_) = 1;
  uint32_t seed_;
  BucketTable table_ I4_GUARDED_BY(indexLock_);
  std::vector<uint32_t> scanHeads_ I4_GUARDED_BY(indexLock_);
  std::vector<uint32_t> scanTails_ I4_GUARDED_BY(indexLock_);
  PtrList filters_;  // of Filter*, owned
};

// The process-wide file index; null until start-up built it.
FileIndex* fileIndex();
// Installs the process-wide index (taking ownership) and destroys the one held before.
// Start-up (and tests) only, while no other thread uses the index.
void setFileIndex(FileIndex* index);
