// FileEntry: the file index's entry for one distinct file hash. Its list holds the
// file's sources (owned Source objects, in publication order); it owns the first
// record published for the hash (its description) and keeps the record's
// "Availability" tag equal to the number of sources. No lock of its own: the file
// index's indexLock guards every entry.
#pragma once
#include <cstdint>
#include "server/records/hash_table.h"

class Meta;

// One publisher of a file: the client ID and port copied from its record.
struct Source {
  uint32_t clientId;
  uint16_t port;
};

// IDs above this value are high IDs (the client's own address).
constexpr uint32_t kMaxLowId = 0xFFFFFF;

class FileEntry : public HashEntry128 {
 public:
  FileEntry() = default;
  ~FileEntry() override;  // frees every source and the file record

  // The table files a record through append: it becomes a new source.
  void append(void* record) override;
  HashEntry128* makeEntry() override { return new FileEntry; }
  // Drops every source of clientId, counting them into removed (set, not added to).
  // False when no source is left (the owner then unlinks and destroys the entry).
  virtual bool removeSource(uint32_t clientId, int32_t& removed);
  // Drops the first source of clientId; gives whether one was dropped, and keep is
  // false when no source is left (the entry then leaves as with removeSource).
  bool removeOneSource(uint32_t clientId, bool& keep);

  // Takes ownership of record: a new source; the record becomes the file record when
  // the entry has none and is destroyed otherwise.
  void addSource(Meta* record);

  int32_t highSourceCount() const { return highSourceCount_; }
  int32_t sourceCount() const { return sourceCount_; }
  Meta* fileRecord() const { return fileRecord_; }

 private:
  void updateAvailability();

  int32_t highSourceCount_ = 0;
  int32_t sourceCount_ = 0;
  Meta* fileRecord_ = nullptr;  // owned
};
