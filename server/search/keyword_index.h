// KeywordIndex: the file index the server normally runs with. It also lists every
// file under the hashes of the words of its string tags (at most 10 per file, fixed
// when the file first enters the index), so a search that carries a plain search word
// judges only the files listed under that word. Its tables are guarded by the file
// index's indexLock: addRecord, search and the entries' removeSource run with it held.
#pragma once
#include <cstdint>
#include "server/records/hash_table.h"
#include "server/service/file_index.h"

class FileList;
class Meta;
class Search;

// The word hash of the keyword table: one-at-a-time over the bytes up to the
// terminator (taken as signed, 'A'-'Z' folded to small letters), with sign-copying
// right shifts; 0 becomes 1, so the empty word hashes to 1.
uint32_t keywordHash(const char* word);

// The characters that split tag values into words.
extern const char kKeywordDelimiters[];

class KeywordIndex : public FileIndex {
 public:
  KeywordIndex();
  // indexLock held: files the record; a file entering the index is listed under the
  // words of its record's string tags.
  FileEntry* addRecord(Meta* record) override;
  ~KeywordIndex() override;
  // Gives both the file table and the keyword table n buckets.
  void initialise(uint32_t buckets) override;
  // indexLock held: with a keyword, walks the files listed under it and gathers up to
  // max + 1 matches, the resume position being the number of the last file returned;
  // without one, the full scan of FileIndex.
  void search(Search& search, FileList& results, int32_t max, uint32_t searcherId) override;

  // indexLock held: the word hash -> file entries table (tests, console).
  HashTable32& keywordTable() { return keywordTable_; }

 private:
  HashTable32 keywordTable_;  // entries list KeywordFileEntry*, not owned
};
