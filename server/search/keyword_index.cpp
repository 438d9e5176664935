#include "server/search/keyword_index.h"

#include "i4min/string/string.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/keyword_file_entry.h"
#include "server/search/search.h"

const char kKeywordDelimiters[] = " ,_-.(){}[]!?<>:\\/\t\n";

uint32_t keywordHash(const char* word) {
  uint32_t h = 0;
  for (const char* p = word; p && *p; ++p) {
    int32_t c = static_cast<signed char>(*p);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h + static_cast<uint32_t>(c)) * 1025u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 6);
  }
  h *= 9u;
  h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 11);
  h *= 32769u;
  return h ? h : 1;
}

KeywordIndex::KeywordIndex() { table_.setPrototype(new KeywordFileEntry(&keywordTable_)); }

KeywordIndex::~KeywordIndex() = default;  // the keyword table frees its lists only

void KeywordIndex::initialise(uint32_t buckets) {
  FileIndex::initialise(buckets);
  keywordTable_.setSize(buckets);
}

FileEntry* KeywordIndex::addRecord(Meta* record) {
  FileEntry* added = FileIndex::addRecord(record);
  if (!added || added->sourceCount() != 1) return added;
  // Only keyword entries are made once the prototype is in place.
  KeywordFileEntry* entry = static_cast<KeywordFileEntry*>(added);
  Meta* described = entry->fileRecord();
  char word[256];
  for (PtrList::Node* n = described->tags().head(); n->item; n = n->next) {
    MetaTag* tag = static_cast<MetaTag*>(n->item);
    if (tag->type() != kTagKindString) continue;
    const char* text = static_cast<const char*>(tag->valuePtr());
    if (!text) continue;
    int position = 0;
    do {
      position = i4_strtok(text, kKeywordDelimiters, position, word, sizeof word);
      if (position == 0) break;
      const uint32_t hash = keywordHash(word);
      if (!entry->hasKeyword(hash)) entry->addKeyword(hash);
      if (entry->keywordsFull()) return entry;
    } while (position > 0);
  }
  return entry;
}

void KeywordIndex::search(Search& search, FileList& results, int32_t max, uint32_t searcherId) {
  const char* keyword = search.getKeyword();
  if (!keyword || !*keyword) {
    FileIndex::search(search, results, max, searcherId);
    return;
  }
  const int32_t after = search.resumeBucket();
  search.setResume(-1, 0);
  HashEntry32* listed = keywordTable_.find(keywordHash(keyword));
  if (!listed) return;
  int32_t number = 0;
  int32_t found = 0;
  for (PtrList::Node* n = listed->head(); n->item; n = n->next, ++number) {
    if (number <= after) continue;
    KeywordFileEntry* entry = static_cast<KeywordFileEntry*>(n->item);
    Meta* record = entry->fileRecord();
    if (!record || !visibleTo(*entry, searcherId) || !search.matches(*record)) continue;
    results.append(record);
    if (++found > max) {
      search.setResume(number, 0);
      return;
    }
  }
}
