/*
 * Keeps an entry's own hashes and the keyword table in step as words are added and the last source
 * leaves.
 */
#include "server/search/keyword_file_entry.h"

#include "server/records/hash_table.h"

bool KeywordFileEntry::removeSource(uint32_t clientId, int32_t& removed) {
  if (FileEntry::removeSource(clientId, removed)) return true;
  for (int i = 0; i < keywordCount_; ++i) keywords_->remove(keywordHashes_[i], this);
  keywordCount_ = 0;
  return false;
}

bool KeywordFileEntry::hasKeyword(uint32_t hash) const {
  for (int i = 0; i < keywordCount_; ++i)
    if (keywordHashes_[i] == hash) return true;
  return false;
}

// Does not look for duplicates: ask hasKeyword first, or the hash takes a second place.
bool KeywordFileEntry::addKeyword(uint32_t hash) {
  if (keywordsFull()) return false;
  keywordHashes_[keywordCount_++] = hash;
  keywords_->add(hash, this);
  return true;
}
