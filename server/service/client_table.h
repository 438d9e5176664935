// ClientTable: the registry of every client connection (logged in or not). It hands
// out low IDs, counts clients, finds them by ID or user hash and sends messages to all
// of them. One per process: clientTable(). Any thread may call.
// Locks: idLock guards the ID counters, countLock the count and the per-address
// counts, and the client-list lock (clientListLock()) the list and its index by ID. A
// connection found through the table stays alive only while the client-list lock is
// held (it leaves the list when it is taken apart, under the same lock), so callers of
// findById / findByHash / collectMatching hold it, as the annotations say, until they
// are done with what they found. Under it a room's lock (a login in a room) and
// send-queue locks may be taken. It is re-entered on one path: a login that claims a
// high ID changes the ID (setId) while it holds the lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "i4min/thread/critical_section.h"
#include "server/core/ptr_list.h"
#include "server/search/file_entry.h"  // kMaxLowId
#include "server/service/client_list.h"

class ClientConnection;
class FileList;
class Meta;
class Packet;
class Search;

class ClientTable {
 public:
  ClientTable() = default;

  // A low ID: the one most recently released, else the next of the counter. Once the
  // counter has passed 0xFFFFFF only released IDs are given; with none waiting it
  // prints "ERROR: looped IDs.\n" and gives 0 (no ID).
  uint32_t allocateId();
  // Remembers id for reuse when 0 < id < 0xFFFFFF (only the last one released).
  void releaseId(uint32_t id);

  // The ClientConnection constructor and destructor register and unregister here.
  void addClient(ClientConnection* client);
  void removeClient(ClientConnection* client);
  int32_t clientCount();
  // Client connections from the address ip.
  int32_t connectionsFrom(uint32_t ip);
  // Has the connection that has waited longest without logging in dropped, to make room
  // for a newcomer; false when every connection has logged in (or is going already).
  bool displaceOldestWaiting();
  // The client connections by the ID they hold: a high ID, a low ID, none yet (not
  // logged in). Takes the client-list lock; O(clients).
  struct IdCounts {
    int32_t high = 0;
    int32_t low = 0;
    int32_t none = 0;
  };
  IdCounts idCounts();
  // Listed clients holding a low ID, kept as IDs change: O(1), no lock.
  int32_t lowIdCount() const { return lowIds_.load(std::memory_order_relaxed); }
  // Has every client connection dropped that has not logged in within loginTimeout
  // seconds, or whose begun frame has had no byte for frameTimeout seconds, as of now
  // (Connection::nowMs); gives how many.
  int dropStalled(uint64_t now);

  // Client-list lock held by the caller while it uses the result: a client whose ID is
  // id, or null (found by an index: IDs other than 0 are held by one client each).
  ClientConnection* findById(uint32_t id) I4_REQUIRES(listLock_);
  // Client-list lock held: a client other than except whose ID is id.
  ClientConnection* findOtherById(uint32_t id, const ClientConnection* except) I4_REQUIRES(listLock_);
  // Client-list lock held: a listed client's ID changes from oldId to newId (every
  // change of an ID goes through here, so the index stays true).
  void changeIdLocked(ClientConnection* client, uint32_t oldId, uint32_t newId) I4_REQUIRES(listLock_);
  // Client-list lock held: the record of the first client whose user hash is hash.
  Meta* findByHash(const uint8_t* hash) I4_REQUIRES(listLock_);
  // Client-list lock held: adds (not copies) the records of the clients that search
  // matches, in list order, at most max.
  void collectMatching(Search& search, FileList& results, int32_t max) I4_REQUIRES(listLock_);

  // Queues a copy of packet on every client, then destroys packet.
  void broadcast(Packet* packet);
  // Sends one text message (0x38) to every client.
  void sendTextToAll(const char* text);

  i4_critical_section& clientListLock() I4_RETURN_CAPABILITY(listLock_) { return listLock_; }
  // Client-list lock held: the clients, in the order they came.
  ClientList& clients() I4_REQUIRES(listLock_) { return clients_; }

  // Tests: puts the ID counters in a given state.
  void setIdState(uint32_t nextId, uint32_t releasedId, bool wrapped);

  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

 private:
  i4_critical_section idLock_;
  uint32_t nextId_ I4_GUARDED_BY(idLock_) = 1;
  uint32_t releasedId_ I4_GUARDED_BY(idLock_) = 0;
  bool wrapped_ I4_GUARDED_BY(idLock_) = false;
  i4_critical_section countLock_;
  int32_t clientCount_ I4_GUARDED_BY(countLock_) = 0;
  std::unordered_map<uint32_t, int32_t> perAddress_ I4_GUARDED_BY(countLock_);
  i4_critical_section listLock_;
  ClientList clients_ I4_GUARDED_BY(listLock_);  // not owned; a departure is O(1)
  // The listed clients by ID (0 left out).
  std::unordered_multimap<uint32_t, ClientConnection*> byId_ I4_GUARDED_BY(listLock_);
  // Listed clients with a low ID; changed under the client-list lock, read without it.
  std::atomic<int32_t> lowIds_{0};
};

// The process-wide client table.
ClientTable* clientTable();
