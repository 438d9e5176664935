// ClientConnection: the TCP connection of one client program. It registers in the
// client table for its whole life, logs the client in (ID, welcome or upgrade text),
// answers its requests (publish, searches, sources, user queries, callbacks, server
// list, rooms) and, when destroyed, leaves its room, withdraws its published files
// and leaves the table. Its handlers run on the worker that runs its doTask (never two
// at once). Other threads read its ID, port and record only under the client table's
// client-list lock (and, while it is in a room, the room lock); its own login changes
// them under those locks. Any thread may queue packets on it.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "server/records/meta.h"
#include "server/search/file_index.h"
#include "server/search/search.h"
#include "server/service/client_list.h"
#include "server/tasks/connection.h"

class FileList;
class Room;
class i4_file;
class i4_socket;
class SocketPool;

class ClientConnection : public Connection {
 public:
  // Most sources in one sources answer.
  static constexpr int32_t kMaxSources = 230;
  // How long the reachability test waits for the client's port to answer.
  static constexpr int kReachabilityTimeoutMs = 8000;
  // Heap a published file costs, index and record together (measured: 230-250 bytes).
  static constexpr size_t kHeapBytesPerFile = 256;

  // Takes ownership of socket (may be null in tests); joins the client table.
  ClientConnection(i4_socket* socket, SocketPool* pool);
  bool handleMessage(uint8_t opcode, i4_file& body) override;
  ~ClientConnection() override;
  // Leaves its room, withdraws its files and leaves the client table, once.
  void retire() override;

  // The client's own record as sent at login, with its assigned ID. Read by other
  // threads under the client-list lock (or the room lock of its room).
  Meta& record() { return record_; }
  bool rejected() const { return rejected_.load(); }
  // Own handlers only: the room the client is in, or null.
  Room* room() const { return room_; }
  void setRoom(Room* room) { room_ = room; }
  Search& searchState() { return searchState_; }
  // The address the connection came from (0 without a socket), fixed when it is made.
  uint32_t peerIp() const { return peerIp_; }
  // Its place in the client table's list (changed only by ClientList, under the
  // client-list lock).
  ClientList::Links& listLinks() { return listLinks_; }

 protected:
  // The ID becomes id, under the client-list lock (taken here; the table's index of
  // IDs follows). Every change of the ID goes through here.
  void setId(uint32_t id);

 public:
  // Can a TCP connection be opened back to ip:port within the timeout? (The login's
  // test as one blocking call, held for up to the timeout: used without a pool, or
  // through a proxy.)
  static bool isReachable(uint32_t ip, uint16_t port, int timeoutMs = kReachabilityTimeoutMs);

 protected:
  // The login's reachability test, once the pool saw it end or its time run out.
  int resumeHeld() override;

 private:
  ClientList::Links listLinks_;
  bool login(i4_file& body);
  // Claims the high ID peerIp for this connection unless another holds it; true when
  // claimed (the reachability test then decides).
  bool claimHighId(uint32_t peerIp);
  // The ID a login ends with after the test; 0 when no ID is left.
  uint32_t settleId(uint32_t oldId, bool claimed, bool reachable);
  // A connection to ip:port begun (not waited for), or null.
  static std::unique_ptr<i4_socket> connectBack(uint32_t ip, uint16_t port);
  // Waits for the begun connection to be made within timeoutMs; closes it.
  static bool answers(i4_socket& socket, int timeoutMs);
  // Hands the begun test's socket to the pool to watch (taking it); false when it
  // cannot be waited for that way (no pool, a proxy).
  bool startReachabilityTest(std::unique_ptr<i4_socket>& socket);
  // Ends the test: its socket leaves the pool's watch and is closed.
  void endReachabilityTest();
  // The rest of a login once its ID is known: record, ID message, welcome.
  bool finishLogin(Meta& incoming, uint32_t oldId, uint32_t id);
  void greet();
  void sendServerList();
  bool offerFiles(i4_file& body);
  bool searchFiles(i4_file& body);
  void sendResultsPage();
  // The next page of the search in hand, as its 0x33 answer (caller owns).
  Packet* resultsPage();
  void getSources(i4_file& body);
  void searchUsers(i4_file& body);
  void queryUser(i4_file& body);
  void requestCallback(i4_file& body);
  void listRooms();
  void roomText(i4_file& body);
  void joinRoom(i4_file& body);

  // A login waiting for its reachability test (frames are held meanwhile).
  struct PendingLogin;
  std::unique_ptr<PendingLogin> pendingLogin_;
  bool retired_ = false;
  Search searchState_;
  std::atomic<bool> rejected_{false};
  // What this connection published while its ID was 0, and under its ID since (only
  // its own handlers touch them): on leaving it withdraws just these.
  Publications unloggedPublications_;
  Publications publications_;
  Room* room_ = nullptr;
  uint32_t peerIp_ = 0;
  Meta record_;
};
