// KeywordFileEntry: a file entry of the keyword index. Besides the sources and record
// of a FileEntry it remembers the distinct word hashes (at most 10) under which it is
// listed in the index's keyword table, so that it can leave those lists when its last
// source goes. Guarded, like every file entry, by the file index's indexLock.
#pragma once
#include <cstdint>
#include "server/service/file_entry.h"

class HashTable32;

class KeywordFileEntry : public FileEntry {
 public:
  static constexpr int kMaxKeywords = 10;

  // keywords: the keyword table the entry is listed in (not owned).
  explicit KeywordFileEntry(HashTable32* keywords) : keywords_(keywords) {}
  ~KeywordFileEntry() override = default;
  HashEntry128* makeEntry() override { return new KeywordFileEntry(keywords_); }
  // As FileEntry; when no source is left the entry also leaves every keyword list.
  bool removeSource(uint32_t clientId, int32_t& removed) override;

  bool hasKeyword(uint32_t hash) const;
  // Stores a new hash and lists the entry under it; false (nothing done) when full.
  bool addKeyword(uint32_t hash);
  int keywordCount() const { return keywordCount_; }
  bool keywordsFull() const { return keywordCount_ >= kMaxKeywords; }
  uint32_t keyword(int index) const { return keywordHashes_[index]; }

 private:
  HashTable32* keywords_;
  uint32_t keywordHashes_[kMaxKeywords] = {};  // unused places hold 0
  int keywordCount_ = 0;
};
