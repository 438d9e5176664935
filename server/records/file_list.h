// FileList: a locked list of Meta records with network and disk forms, loaded from and
// saved to files. A list filled by reading owns its records (deleteAll destroys them);
// a list of search results only refers to records the file index owns. The destructor
// frees only the nodes. Any thread may call; operations that walk the list take its
// lock, and callers walking records() themselves hold lock().
#pragma once
#include <cstdint>

#include "server/core/ptr_list.h"
#include "server/records/meta.h"
#include "server/records/serializable.h"

class i4_file;

enum class ListForm { kDisk, kNetwork };

// Writes the 4-byte item count, then each item's toDisk or toNetwork. Over a locked
// list: holds its lock, goes on after an item fails, false if any failed. Over a plain
// list: stops at the first failure. Items are Serializable*.
bool saveList(i4_file& stream, LockedPtrList& list, ListForm form);
bool saveList(i4_file& stream, PtrList& list, ListForm form);

class FileList : public Serializable {
 public:
  FileList() = default;
  bool toNetwork(i4_file& stream) override;
  bool fromNetwork(i4_file& stream) override;  // appends; the list is not emptied
  bool toDisk(i4_file& stream) override;       // 0x0E, count, records
  bool fromDisk(i4_file& stream) override;     // appends
  uint32_t byteSize() override;                // 4 plus each record's byteSize
  virtual Meta* createElement();
  virtual ~FileList();
  virtual bool loadFromFile(const char* name);
  virtual bool saveToFile(const char* name);
  // Empties this list (records not destroyed) and appends copies of other's records.
  virtual void copyFrom(FileList* other);
  // True (and nothing added) when a record with the same hash is present; otherwise
  // appends record and gives false.
  virtual bool addIfNew(Meta* record);

  Meta* findByHash(const uint8_t* hash);
  void setSource(uint32_t clientId, uint16_t port);
  void deleteAll();
  void clear() { list_.clear(); }
  int count() { return list_.count(); }
  void append(Meta* record) { list_.append(record); }

  // The records (items are Meta*); walk under lock().
  LockedPtrList& records() { return list_; }
  i4_critical_section& lock() { return list_.lock(); }

  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

 protected:
  LockedPtrList list_;
};
