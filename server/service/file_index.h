// FileIndex: the server's one store of what its clients share. Every published record
// is filed under its 16-byte file hash in a FileEntry; the first record of a file is
// its description, every publication a source. Clients search the descriptions, ask
// for the sources of a hash, and a departing client's sources leave with it.
// indexLock guards the table, every entry and every file record: callers of find()
// and search() hold it while they use what those give and serialise results before
// releasing it; publish() and removeClientFiles() take it themselves. fileCount has
// its own lock and is never taken together with indexLock. Any thread may call.
// The index owns the published records; result lists only refer to them.
#pragma once
#include <array>
#include <cstdint>
#include <vector>
#include "i4min/thread/critical_section.h"
#include "server/records/hash_table.h"
#include "server/records/ptr_list.h"
#include "server/service/file_entry.h"

class FileList;
class Filter;
class Meta;
class Search;

// File hashes, as a connection remembers what it published.
using HashList = std::vector<std::array<uint8_t, 16>>;

class FileIndex {
 public:
  FileIndex();

  // Virtual operations in their fixed order; the keyword index overrides all four.
  // indexLock held: files record under its hash (taking ownership) and gives its
  // entry; null (record destroyed) when the table has no buckets.
  virtual FileEntry* addRecord(Meta* record);
  virtual ~FileIndex();
  // (Re)builds the table with n buckets; called once at start-up.
  virtual void initialise(uint32_t buckets);
  // indexLock held: appends one page of matching file records to results (which only
  // refers to them), at most max, continuing from search's resume position, and
  // leaves the position pending (bucket >= 0) when more may follow, else (-1, 0).
  // A searcher with a low ID sees only files with at least one high-ID source.
  virtual void search(Search& search, FileList& results, int32_t max, uint32_t searcherId);

  // Files every record of list that no filter refuses, destroys the others; the
  // records are the index's afterwards and the list is left empty.
  // When added is given, the hash of every record that became a source is appended.
  void publish(FileList& list, HashList* added = nullptr);
  // indexLock held: the entry for hash, or null.
  FileEntry* find(const uint8_t* hash);
  // Drops every source of clientId; entries left without a source are destroyed.
  void removeClientFiles(uint32_t clientId);
  // Drops one source of clientId from the file of each hash (as often as the hash is
  // listed). Connections that share an ID (0 before login) withdraw only their own.
  void removeSources(const HashList& hashes, uint32_t clientId);
  // Number of publications (sources) in the index, not of distinct files.
  int32_t fileCount();
  // True when no filter matches the record. indexLock held (or start-up).
  bool isAllowed(Meta& record);
  // Start-up only: puts a filter in force; the index owns it.
  void addFilter(Filter* filter);
  int filterCount() { return filters_.count(); }

  i4_critical_section& indexLock() { return indexLock_; }
  // indexLock held: the table, for walks (console listing, tests).
  HashTable128& table() { return table_; }

  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

 protected:
  // A searcher sees an entry when it has a high ID or the entry has a high-ID source.
  static bool visibleTo(const FileEntry& entry, uint32_t searcherId) {
    return searcherId > kMaxLowId || entry.highSourceCount() > 0;
  }

  i4_critical_section indexLock_;
  i4_critical_section fileCountLock_;
  int32_t fileCount_ = 0;  // guarded by fileCountLock_
  HashTable128 table_;
  PtrList filters_;  // of Filter*, owned
};

// The process-wide file index; null until start-up built it.
FileIndex* fileIndex();
// Installs the process-wide index (taking ownership) and destroys the one held before.
// Start-up (and tests) only, while no other thread uses the index.
void setFileIndex(FileIndex* index);
