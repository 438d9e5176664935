/*
 * Loads known servers from the disk or network form, copies them from another list and finds them
 * by address and port. Both readers append to what the list already holds, so a failed read leaves
 * the records read before it in place. They do not look for duplicates; addIfNew does.
 */
#include "server/records/server_list.h"

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "server/core/output_channel.h"

namespace {
constexpr uint8_t kListMark = 0x0E;
}  // namespace

bool ServerList::fromDisk(i4_file& stream) {
  try {
    // The mark byte belongs to the disk form alone; fromNetwork starts straight at the count.
    if (read_8(stream) != kListMark) return false;
    uint32_t count = read_32(stream);
    for (uint32_t i = 0; i < count; ++i) {
      auto* record = new ServerMeta;
      if (!record->fromDisk(stream)) {
        delete record;
        currentChannel()->printVerbose("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
        currentChannel()->printMessage("ERROR: ServerList::fromBytes()\n");
        return false;
      }
      list_.append(record);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

bool ServerList::fromNetwork(i4_file& stream) {
  try {
    uint32_t count = read_32(stream);
    for (uint32_t i = 0; i < count; ++i) {
      auto* record = new ServerMeta;
      if (!record->fromNetwork(stream)) {
        delete record;
        currentChannel()->printVerbose("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
        currentChannel()->printVerbose("ERROR: ServerList::fromBytes()\n");
        return false;
      }
      list_.append(record);
    }
    return true;
  } catch (const i4_err&) {
    return false;
  }
}

void ServerList::copyFrom(FileList* other) {
  // Copying a list onto itself would clear the source before the walk.
  if (!other || other == this) return;
  i4_lock mine(list_.lock());
  list_.clear();
  i4_lock theirs(other->lock());
  for (PtrList::Node* n = other->records().head(); n->item; n = n->next) {
    auto* copy = new ServerMeta;
    copy->copyFrom(static_cast<Meta*>(n->item));
    list_.append(copy);
  }
}

bool ServerList::addIfNew(Meta* record) {
  if (!record) return false;
  i4_lock guard(list_.lock());
  // findByAddress takes the lock again, so it must be one its holder can re-enter. Holding it from
  // here to the append stops another thread from adding the same server in between.
  if (findByAddress(record->clientId(), record->port())) return true;
  list_.append(record);
  return false;
}

ServerMeta* ServerList::findByAddress(uint32_t address, uint16_t port) {
  i4_lock guard(list_.lock());
  for (PtrList::Node* n = list_.head(); n->item; n = n->next) {
    auto* record = static_cast<ServerMeta*>(n->item);
    if (record->clientId() == address && record->port() == port) return record;
  }
  return nullptr;
}
