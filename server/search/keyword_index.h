// KeywordIndex: the file index the server normally runs with. It also lists every
// file under the hashes of the words of its string tags (at most 10 per file, fixed
// when the file first enters the index), so a search that carries a plain search word
// judges only the files listed under that word. Word lists keep the order in which
// files entered the index, and every file remembers the chunk of each list that holds
// it (in its record's reserved bytes; each chunk knows its list), so a departing file
// leaves its lists at the cost of a short chunk each.
//
// With several plain words, the search walks whichever list is shortest: the first
// word's own, or the lists of the words that contain another required word together
// with the files whose words were not all listed; either way it gives exactly the
// files the first word's list gives, in the same order.
//
// Its tables are guarded by the file index's lock like the rest of the index.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/records/chunked_array.h"
#include "server/records/growing_hash_table.h"
#include "server/search/file_index.h"
#include "server/search/keyword_list.h"

class Meta;
class Search;

// The word hash of the keyword table: one-at-a-time over the bytes up to the
// terminator (taken as signed, 'A'-'Z' folded to small letters), with sign-copying
// right shifts; 0 becomes 1, so the empty word hashes to 1.
uint32_t keywordHash(const char* word);
// The same over length bytes (no terminator needed).
uint32_t keywordHash(const char* word, size_t length);

// The characters that split tag values into words.
extern const char kKeywordDelimiters[];

class KeywordIndex : public FileIndex {
 public:
  static constexpr int kMaxKeywords = 10;

  KeywordIndex();
  FileEntry* addRecord(Meta* record, uint32_t* slot = nullptr) override I4_REQUIRES(indexLock_);
  ~KeywordIndex() override;
  // Empties the index; both tables start with n buckets.
  void initialise(uint32_t buckets) override;
  // indexLock held (shared is enough): with a keyword, walks the files listed under it
  // and gathers up to max + 1 matches, the resume position being the order of the last
  // file returned; without one, the full scan of FileIndex.
  void search(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId) override
      I4_REQUIRES_SHARED(indexLock_);

  // indexLock held: the files listed under a word (null when none), and the word hashes
  // an entry is listed under, in the order they were added.
  const KeywordList* listFor(const char* word) const I4_REQUIRES_SHARED(indexLock_);
  std::vector<uint32_t> keywordsOf(const FileEntry& entry) const I4_REQUIRES_SHARED(indexLock_);
  // indexLock held: distinct word hashes listed.
  uint32_t keywordCount() const I4_REQUIRES_SHARED(indexLock_) { return keywordTable_.count(); }
  // indexLock held: the file index's bytes and those of the keyword lists' arenas and
  // table.
  uint64_t memoryBytes() override I4_REQUIRES_SHARED(indexLock_);
  MemoryParts memoryParts() override I4_REQUIRES_SHARED(indexLock_);

 protected:
  uint32_t prepare(const PackedTags& tags, IncomingRecord& incoming) const override;
  void enter(uint32_t slot, FileEntry& entry, const IncomingRecord& incoming) override
      I4_REQUIRES(indexLock_);
  void forget(uint32_t slot, FileEntry& entry) override I4_REQUIRES(indexLock_);
  // The chunks that hold the entry (the pool's own table is small enough to stay cached).
  void prefetchForget(const FileEntry& entry) const override I4_REQUIRES(indexLock_);
  void prepareGrowth(uint32_t records) override I4_REQUIRES(indexLock_);

 private:
  // The keyword table's view of the lists; used only by the table, under indexLock.
  struct ListChain {
    KeywordIndex* index;
    uint32_t& link(uint32_t slot) I4_NO_THREAD_SAFETY_ANALYSIS { return index->lists_[slot].link; }
    uint32_t hashOf(uint32_t slot) const I4_NO_THREAD_SAFETY_ANALYSIS {
      return index->tableHash(index->lists_[slot].hash);
    }
  };
  // What a search walks: one list, or several merged in order.
  struct Plan;

  uint32_t tableHash(uint32_t wordHash) const;
  uint32_t findList(uint32_t wordHash) const I4_REQUIRES_SHARED(indexLock_);
  uint32_t makeList(uint32_t wordHash) I4_REQUIRES(indexLock_);
  void dropList(uint32_t list) I4_REQUIRES(indexLock_);
  KeywordList& listAt(uint32_t list) I4_REQUIRES(indexLock_) {
    return list == kOverflowList ? overflow_ : lists_[list];
  }
  const KeywordList& listAt(uint32_t list) const I4_REQUIRES_SHARED(indexLock_) {
    return list == kOverflowList ? overflow_ : lists_[list];
  }
  const KeywordList& listRead(uint32_t list) const I4_REQUIRES_SHARED(indexLock_) { return listAt(list); }
  Plan plan(Search& search, uint32_t firstList) const I4_REQUIRES_SHARED(indexLock_);

  // The files whose words were not all listed (more than 10, or longer than a word
  // buffer), named in their entries like a list of their own.
  static constexpr uint32_t kOverflowList = 0xFFFFFFFEu;

  // Everything below is guarded by the index lock, as the file index's tables are.
  ChunkPool chunks_ I4_GUARDED_BY(indexLock_);  // the chunks of every list; declared first, destroyed last
  ChunkedArray<KeywordList, 10> lists_ I4_GUARDED_BY(indexLock_);
  uint32_t listsMade_ I4_GUARDED_BY(indexLock_) = 0;
  uint32_t freeLists_ I4_GUARDED_BY(indexLock_) = kNoSlot;
  uint32_t listSeed_;
  ListChain listChain_{this};
  GrowingHashTable<ListChain> keywordTable_ I4_GUARDED_BY(indexLock_){listChain_};
  KeywordList overflow_ I4_GUARDED_BY(indexLock_);
};
