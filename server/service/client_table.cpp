/*
 * Tracks each listed connection in arrival order and, once it has an ID, in an index by that ID,
 * and hands out low IDs. A connection enters through addClient and leaves through removeClient; in
 * between, changeIdLocked keeps the index and the low-ID count in step with its ID. The list and
 * count locks are taken in turn, not nested, so the list and clientCount_ may differ for a moment.
 */
#include "server/service/client_table.h"

#include <cstring>

#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/search/file_entry.h"
#include "server/search/search.h"
#include "server/service/client_connection.h"
#include "server/service/client_messages.h"
#include "server/tasks/packet.h"

// The released slot holds one ID, with 0 for empty: after releaseId(5) and releaseId(9) the next
// call gives 9, the one after it goes to the counter, and 5 is forgotten.
uint32_t ClientTable::allocateId() {
  i4_lock guard(idLock_);
  if (releasedId_ != 0) {
    const uint32_t id = releasedId_;
    releasedId_ = 0;
    return id;
  }
  if (wrapped_) {
    currentChannel()->printMessage("ERROR: looped IDs.\n");
    return 0;
  }
  const uint32_t id = nextId_++;
  // kMaxLowId itself is still given out; from then on wrapped_ stops the counter from starting
  // over at IDs that may be in use.
  if (nextId_ > kMaxLowId) {
    nextId_ = 1;
    wrapped_ = true;
  }
  return id;
}

void ClientTable::releaseId(uint32_t id) {
  if (id == 0 || id >= kMaxLowId) return;
  i4_lock guard(idLock_);
  releasedId_ = id;
}

// To reach exhaustion quickly, set nextId to kMaxLowId, releasedId to 0 and wrapped to false: one
// allocateId succeeds and the next gives 0.
void ClientTable::setIdState(uint32_t nextId, uint32_t releasedId, bool wrapped) {
  i4_lock guard(idLock_);
  nextId_ = nextId;
  releasedId_ = releasedId;
  wrapped_ = wrapped;
}

ClientTable::IdCounts ClientTable::idCounts() {
  IdCounts counts;
  i4_lock guard(listLock_);
  for (ClientConnection* c = clients_.first(); c != nullptr; c = ClientList::next(c)) {
    const uint32_t id = c->id();
    if (id == 0)
      ++counts.none;
    else if (id > kMaxLowId)
      ++counts.high;
    else
      ++counts.low;
  }
  return counts;
}

void ClientTable::addClient(ClientConnection* client) {
  {
    i4_lock listGuard(listLock_);
    clients_.append(client);
    if (client->id() != 0) byId_.emplace(client->id(), client);
    if (client->id() != 0 && client->id() <= kMaxLowId) lowIds_.fetch_add(1, std::memory_order_relaxed);
  }
  i4_lock guard(countLock_);
  ++clientCount_;
  ++perAddress_[client->peerIp()];
}

void ClientTable::removeClient(ClientConnection* client) {
  bool listed;
  {
    i4_lock listGuard(listLock_);
    listed = clients_.remove(client);
    // Only the index and the low-ID count change here; the client keeps its ID, which releaseId
    // still needs below. The index entry goes first, so the ID cannot be reissued while this
    // client is still found under it.
    if (listed) changeIdLocked(client, client->id(), 0);
  }
  releaseId(client->id());
  if (!listed) return;
  i4_lock guard(countLock_);
  --clientCount_;
  auto from = perAddress_.find(client->peerIp());
  // Erasing at zero keeps the map no larger than the set of connected addresses.
  if (from != perAddress_.end() && --from->second <= 0) perAddress_.erase(from);
}

// The first limit that applies names the reason, login before frame. Deadlines are sums compared
// with now, since a subtraction would wrap if a timestamp were later than now.
int ClientTable::dropStalled(uint64_t now) {
  const ServerSettings* settings = serverSettings();
  const uint64_t loginMs =
      settings->loginTimeout_ > 0 ? static_cast<uint64_t>(settings->loginTimeout_) * 1000 : 0;
  const uint64_t frameMs =
      settings->frameTimeout_ > 0 ? static_cast<uint64_t>(settings->frameTimeout_) * 1000 : 0;
  // The rate test multiplies instead of dividing: at 100 bytes a second, 2900 bytes after 30 s
  // give 2900000 < 3000000, so the client is dropped once past the grace time. A rate of 0 turns
  // the test off.
  const uint64_t rate = settings->minFrameRate_ > 0 ? static_cast<uint64_t>(settings->minFrameRate_) : 0;
  const uint64_t graceMs =
      static_cast<uint64_t>(settings->frameRateGrace_ > 0 ? settings->frameRateGrace_ : 20) * 1000;
  int dropped = 0;
  i4_lock guard(clientListLock());
  for (ClientConnection* client = clients_.first(); client != nullptr; client = ClientList::next(client)) {
    if (client->closing()) continue;
    const char* limit = nullptr;
    const uint64_t began = client->frameBeganMs();
    if (loginMs && client->id() == 0 && now > client->madeAtMs() + loginMs)
      limit = "loginTimeout";
    else if (frameMs && client->frameStarted() && now > client->lastByteMs() + frameMs)
      limit = "frameTimeout";
    else if (rate && client->frameStarted() && now > began + graceMs &&
             static_cast<uint64_t>(client->frameBytesSoFar()) * 1000 < rate * (now - began))
      limit = "minFrameRate";
    if (!limit) continue;
    i4_string dotted;
    ipToText(client->peerIp(), dotted);
    const char* from = dotted.c_str() != nullptr ? dotted.c_str() : "?";
    // The three limit names are told apart by first letter, so a new one needs its own letter and
    // message.
    const bool login = limit[0] == 'l';
    if (limit[0] == 'm')  // a frame trickling in: a stranger holding a slot with a byte now and then
      reportLimitOnce(limit, client->peerIp(),
                      "Connection from %s dropped: its frame came slower than %d bytes a second\n", from,
                      settings->minFrameRate_);
    else
      reportLimitOnce(limit, client->peerIp(), "Connection from %s dropped: %s within %d seconds\n", from,
                      login ? "no login" : "no more of its frame",
                      static_cast<int>(login ? settings->loginTimeout_ : settings->frameTimeout_));
    client->setClosing();
    ++dropped;
  }
  return dropped;
}

bool ClientTable::displaceOldestWaiting() {
  i4_lock guard(listLock_);
  ClientConnection* oldest = nullptr;
  for (ClientConnection* client = clients_.first(); client != nullptr; client = ClientList::next(client)) {
    // Skipping those already closing makes each newcomer displace a different connection.
    if (client->closing() || client->id() != 0) continue;
    if (oldest == nullptr || client->madeAtMs() < oldest->madeAtMs()) oldest = client;
  }
  if (oldest == nullptr) return false;
  // Told to go while the list is held, so it cannot leave meanwhile.
  oldest->setClosing();
  return true;
}

int32_t ClientTable::connectionsFrom(uint32_t ip) {
  i4_lock guard(countLock_);
  auto from = perAddress_.find(ip);
  return from == perAddress_.end() ? 0 : from->second;
}

int32_t ClientTable::clientCount() {
  i4_lock guard(countLock_);
  return clientCount_;
}

ClientConnection* ClientTable::findById(uint32_t id) { return findOtherById(id, nullptr); }

ClientConnection* ClientTable::findOtherById(uint32_t id, const ClientConnection* except) {
  if (id == 0) {
    // Every client that has not logged in holds 0: the first in the list.
    for (ClientConnection* client = clients_.first(); client != nullptr; client = ClientList::next(client)) {
      if (client != except && client->id() == 0) return client;
    }
    return nullptr;
  }
  // The index can hold one ID for several clients, so except lets a client look for another holder
  // of its own ID.
  auto [first, last] = byId_.equal_range(id);
  for (auto it = first; it != last; ++it)
    if (it->second != except) return it->second;
  return nullptr;
}

// Updates the index and low-ID count but not the client's own ID, which is left to the caller.
// Passing 0 as newId only removes, as removeClient does.
void ClientTable::changeIdLocked(ClientConnection* client, uint32_t oldId, uint32_t newId) {
  if (oldId == newId) return;
  if (oldId != 0 && oldId <= kMaxLowId) lowIds_.fetch_sub(1, std::memory_order_relaxed);
  if (newId != 0 && newId <= kMaxLowId) lowIds_.fetch_add(1, std::memory_order_relaxed);
  if (oldId != 0) {
    auto [first, last] = byId_.equal_range(oldId);
    for (auto it = first; it != last; ++it)
      if (it->second == client) {
        byId_.erase(it);
        // The erased iterator is no longer valid, so the loop must end here.
        break;
      }
  }
  if (newId != 0) byId_.emplace(newId, client);
}

Meta* ClientTable::findByHash(const uint8_t* hash) {
  for (ClientConnection* client = clients_.first(); client != nullptr; client = ClientList::next(client)) {
    if (std::memcmp(client->record().hash(), hash, 16) == 0) return &client->record();
  }
  return nullptr;
}

// results points into the connections, so it must be emptied before the lock is let go. A max of 0
// or less adds nothing.
void ClientTable::collectMatching(Search& search, FileList& results, int32_t max) {
  int32_t added = 0;
  for (ClientConnection* client = clients_.first(); client != nullptr && added < max;
       client = ClientList::next(client)) {
    if (!search.matches(client->record())) continue;
    results.append(&client->record());
    ++added;
  }
}

// Takes ownership of packet: each client is queued its own clone, and the original is deleted even
// when the list is empty.
void ClientTable::broadcast(Packet* packet) {
  {
    i4_lock guard(listLock_);
    for (ClientConnection* client = clients_.first(); client != nullptr; client = ClientList::next(client))
      client->queuePacket(packet->clone());
  }
  delete packet;
}

void ClientTable::sendTextToAll(const char* text) { broadcast(makeTextMessage(text)); }

ClientTable* clientTable() {
  // Never destroyed: the maintenance thread is not stopped and may still walk the table
  // while the process ends.
  static ClientTable* table = new ClientTable();
  return table;
}
