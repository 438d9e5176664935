/*
 * Stores published file records by hash and searches them bucket by bucket. publish passes each
 * record through the filters and files it as a source of its hash's entry; removeClientFiles and
 * removeSources take sources out and destroy entries left with none. These three lock the index
 * themselves, while search and find leave that to the caller, who goes on using what they give.
 * The file count follows sources, not distinct hashes, and changes under its own lock once the
 * index lock is released.
 */
#include "server/service/file_index.h"

#include <array>
#include <cstring>

#include <atomic>

#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/search/filter.h"
#include "server/search/search.h"

FileIndex::FileIndex() : table_(new FileEntry) {}

FileIndex::~FileIndex() {
  for (PtrList::Node* n = filters_.head(); n->item; n = n->next) delete static_cast<Filter*>(n->item);
  // The table destroys its entries, and they their sources and records.
}

FileEntry* FileIndex::addRecord(Meta* record) {
  // The caller gives the record up whatever happens: the entry may keep or destroy it, and without
  // an entry it is destroyed here.
  FileEntry* entry = static_cast<FileEntry*>(table_.add(record->hash(), record));
  if (!entry) delete record;
  return entry;
}

void FileIndex::initialise(uint32_t buckets) { table_.setSize(buckets); }

void FileIndex::search(Search& search, FileList& results, int32_t max, uint32_t searcherId) {
  const bool resuming = search.resumeBucket() >= 0;
  const uint32_t startBucket = resuming ? static_cast<uint32_t>(search.resumeBucket()) : 0;
  const uint32_t skipThrough = search.resumeEntry();
  int32_t found = 0;
  for (uint32_t b = startBucket; b < table_.bucketCount(); ++b) {
    uint32_t index = 0;
    for (PtrList::Node* n = table_.bucket(b).head(); n->item; n = n->next, ++index) {
      // If a page ended at bucket 5, entry 2, the next call starts in bucket 5, passes over
      // entries 0 to 2 and goes on with 3. Later buckets are read from their first entry.
      if (resuming && b == startBucket && index <= skipThrough) continue;
      FileEntry* entry = static_cast<FileEntry*>(n->item);
      Meta* record = entry->fileRecord();
      if (!record || !visibleTo(*entry, searcherId) || !search.matches(*record)) continue;
      results.append(record);
      if (++found >= max) {
        search.setResume(static_cast<int32_t>(b), index);
        return;
      }
    }
  }
  search.setResume(-1, 0);
}

void FileIndex::publish(FileList& list, HashList* added) {
  int32_t published = 0;
  {
    i4_lock listGuard(list.lock());
    i4_lock guard(indexLock_);
    LockedPtrList& records = list.records();
    for (PtrList::Node* n = records.head(); n->item; n = n->next) {
      Meta* record = static_cast<Meta*>(n->item);
      if (!isAllowed(*record)) {
        delete record;
        continue;
      }
      std::array<uint8_t, 16> hash;
      std::memcpy(hash.data(), record->hash(), hash.size());
      if (addRecord(record)) {  // the record may be gone now: only its hash is used
        ++published;
        // A hash published twice is listed twice, once for each source it made, so that
        // removeSources can take back the same number.
        if (added) added->push_back(hash);
      }
    }
    // By now each record belongs to the index or has been destroyed, so the list must forget its
    // pointers.
    list.clear();
  }
  i4_lock countGuard(fileCountLock_);
  fileCount_ += published;
}

FileEntry* FileIndex::find(const uint8_t* hash) { return static_cast<FileEntry*>(table_.find(hash)); }

void FileIndex::removeClientFiles(uint32_t clientId) {
  int32_t removed = 0;
  {
    i4_lock guard(indexLock_);
    for (uint32_t b = 0; b < table_.bucketCount(); ++b) {
      PtrList& bucket = table_.bucket(b);
      PtrList::Node* before = bucket.sentinel();
      while (before->next->item) {
        FileEntry* entry = static_cast<FileEntry*>(before->next->item);
        int32_t count = 0;
        const bool keep = entry->removeSource(clientId, count);
        removed += count;
        if (keep) {
          before = before->next;
        } else {
          // The position stays at before, whose next node is then the entry that followed the
          // removed one.
          bucket.removeAfter(before);
          delete entry;
        }
      }
    }
  }
  i4_lock countGuard(fileCountLock_);
  fileCount_ -= removed;
}

void FileIndex::removeSources(const HashList& hashes, uint32_t clientId) {
  int32_t removed = 0;
  {
    i4_lock guard(indexLock_);
    if (table_.bucketCount() == 0) return;
    for (const std::array<uint8_t, 16>& hash : hashes) {
      PtrList& bucket = table_.bucket(table_.bucketIndex(hash.data()));
      for (PtrList::Node* before = bucket.sentinel(); before->next->item; before = before->next) {
        FileEntry* entry = static_cast<FileEntry*>(before->next->item);
        if (std::memcmp(entry->key, hash.data(), hash.size()) != 0) continue;
        bool keep = true;
        if (entry->removeOneSource(clientId, keep)) ++removed;
        if (!keep) {
          bucket.removeAfter(before);
          delete entry;
        }
        break;
      }
    }
  }
  i4_lock countGuard(fileCountLock_);
  fileCount_ -= removed;
}

int32_t FileIndex::fileCount() {
  i4_lock guard(fileCountLock_);
  return fileCount_;
}

bool FileIndex::isAllowed(Meta& record) {
  for (PtrList::Node* n = filters_.head(); n->item; n = n->next)
    if (static_cast<Filter*>(n->item)->matches(record)) return false;
  return true;
}

void FileIndex::addFilter(Filter* filter) { filters_.append(filter); }

namespace {
std::atomic<FileIndex*> theFileIndex{nullptr};
}

FileIndex* fileIndex() { return theFileIndex.load(); }

// The new index is in place before the old one is deleted, but no thread may still be using the
// old one. After a null, fileIndex() gives null and its callers must test for that.
void setFileIndex(FileIndex* index) { delete theFileIndex.exchange(index); }
