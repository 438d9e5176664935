/*
 * Turns a locked list of records into a byte stream and back, and searches, copies and stamps the
 * records in memory. Writing puts the count first, then each item in network or disk form; reading
 * takes the count and appends that many new records. Saving to and loading from files use the disk
 * form, which has a mark byte in front. toDisk and addIfNew call code that takes the list's lock
 * again, so that lock must be re-entrant.
 */
#include "server/records/file_list.h"

#include <cstring>
#include <memory>
#include <string>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/file/posix_file.h"
#include "i4min/memory/malloc4.h"
#include "server/core/output_channel.h"

namespace {

constexpr uint8_t kListMark = 0x0E;

bool writeItem(i4_file& stream, void* item, ListForm form) {
  // A cast from void* adjusts no address, so the Serializable part must lie at the very address
  // stored in the list.
  auto* object = static_cast<Serializable*>(item);
  return form == ListForm::kDisk ? object->toDisk(stream) : object->toNetwork(stream);
}

}  // namespace

bool saveList(i4_file& stream, LockedPtrList& list, ListForm form) {
  // Held over both the count and the walk, since an append in between would make the count
  // disagree with the items.
  i4_lock guard(list.lock());
  try {
    write_32(stream, static_cast<uint32_t>(list.count()));
    bool ok = true;
    for (PtrList::Node* n = list.head(); n->item; n = n->next) {
      if (!writeItem(stream, n->item, form)) {
        currentChannel()->printMessage("ERROR: Serializable::saveList()\n");
        ok = false;
      }
    }
    return ok;
  } catch (const i4_err&) {
    return false;
  }
}

// Catches nothing: an i4_err passes on to the caller, unlike in the locked form.
bool saveList(i4_file& stream, PtrList& list, ListForm form) {
  write_32(stream, static_cast<uint32_t>(list.count()));
  for (PtrList::Node* n = list.head(); n->item; n = n->next) {
    if (!writeItem(stream, n->item, form)) {
      currentChannel()->printMessage("ERROR: Serializable::saveList()\n");
      return false;
    }
  }
  return true;
}

FileList::~FileList() = default;

Meta* FileList::createElement() { return new Meta; }

bool FileList::toNetwork(i4_file& stream) { return saveList(stream, list_, ListForm::kNetwork); }

bool FileList::toDisk(i4_file& stream) {
  i4_lock guard(list_.lock());
  write_8(stream, kListMark);
  return saveList(stream, list_, ListForm::kDisk);
}

bool FileList::fromNetwork(i4_file& stream) {
  try {
    // Records are read one by one before they are stored: the count alone reserves
    // nothing, and a stream that ends stops the loop.
    uint32_t count = read_32(stream);
    for (uint32_t i = 0; i < count; ++i) {
      Meta* record = createElement();
      if (!record->fromNetwork(stream)) {
        // Not in the list yet, so it is freed here. Records appended earlier stay: if the third of
        // 5 fails, i is 2 and two new ones remain.
        delete record;
        currentChannel()->printVerbose("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
        currentChannel()->printVerbose("ERROR: FileList::fromNetwork()\n");
        return false;
      }
      list_.append(record);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool FileList::fromDisk(i4_file& stream) {
  try {
    // Checked before anything is appended, so a wrong first byte leaves the list as it was.
    if (read_8(stream) != kListMark) return false;
    uint32_t count = read_32(stream);
    for (uint32_t i = 0; i < count; ++i) {
      Meta* record = createElement();
      if (!record->fromDisk(stream)) {
        delete record;
        currentChannel()->printVerbose("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
        currentChannel()->printMessage("ERROR: FileList::fromDisk()\n");
        return false;
      }
      list_.append(record);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

uint32_t FileList::byteSize() {
  i4_lock guard(list_.lock());
  // The 4 bytes are the count; the mark byte that toDisk writes first is not included.
  uint32_t size = 4;
  for (PtrList::Node* n = list_.head(); n->item; n = n->next) size += static_cast<Meta*>(n->item)->byteSize();
  return size;
}

bool FileList::loadFromFile(const char* name) {
  std::unique_ptr<i4_file> file(i4_open_file(name, I4_READ));
  if (!file) return false;
  return fromDisk(*file);
}

bool FileList::saveToFile(const char* name) {
  if (name == nullptr) return false;
  // Written whole to a file beside it, flushed to disk, then put in its place in one
  // step: a crash leaves the old list or the new one, never one cut short.
  std::string temporary = std::string(name) + ".tmp";
  std::unique_ptr<i4_file> file(i4_open_file(temporary.c_str(), I4_WRITE | I4_CREATE));
  if (!file) return false;
  // The disk form is built in memory and written in one call whose count is checked,
  // so a full disk is reported instead of leaving a cut file that claims success.
  i4_buffer_file form(nullptr, 0, 4096);
  bool ok = false;
  try {
    // After a failed item toDisk still fills the buffer, but its count no longer matches the
    // items, so a false result here must keep the file from replacing the old one.
    ok = toDisk(form);
    uint32_t size = form.size();
    if (file->write(form.buffer(), size) != size) ok = false;
    file->flush();
  } catch (const i4_err&) {
    ok = false;
  }
  free4(form.buffer());
  file.reset();
  if (ok && i4_replace_file(temporary.c_str(), name)) return true;
  i4_remove_file(temporary.c_str());
  return false;
}

void FileList::copyFrom(FileList* other) {
  // Copying from itself would clear the source before the walk.
  if (!other || other == this) return;
  i4_lock mine(list_.lock());
  i4_lock theirs(other->list_.lock());
  list_.clear();
  for (PtrList::Node* n = other->list_.head(); n->item; n = n->next) {
    Meta* copy = createElement();
    copy->copyFrom(static_cast<Meta*>(n->item));
    list_.append(copy);
  }
}

bool FileList::addIfNew(Meta* record) {
  if (!record) return false;
  // Held from the search through the append, so two threads cannot both add the same hash. On true
  // the record was not stored and stays with the caller.
  i4_lock guard(list_.lock());
  if (findByHash(record->hash())) return true;
  list_.append(record);
  return false;
}

// The lock is released on return, so a caller that shares the list must hold lock() itself while
// using the record if another thread may delete it.
Meta* FileList::findByHash(const uint8_t* hash) {
  i4_lock guard(list_.lock());
  for (PtrList::Node* n = list_.head(); n->item; n = n->next) {
    auto* record = static_cast<Meta*>(n->item);
    if (std::memcmp(record->hash(), hash, 16) == 0) return record;
  }
  return nullptr;
}

void FileList::setSource(uint32_t clientId, uint16_t port) {
  i4_lock guard(list_.lock());
  for (PtrList::Node* n = list_.head(); n->item; n = n->next) {
    auto* record = static_cast<Meta*>(n->item);
    record->setClientId(clientId);
    record->setPort(port);
  }
}

void FileList::deleteAll() {
  i4_lock guard(list_.lock());
  for (PtrList::Node* n = list_.head(); n->item; n = n->next) delete static_cast<Meta*>(n->item);
  list_.clear();
}
