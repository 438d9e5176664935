// Stand-ins until the client, admin and UDP services replace them.
#include "server/tasks/door_hooks.h"

#include <atomic>
#include "server/tasks/connection.h"

namespace {

// A plain connection that counts itself, so the client door's limit holds before the
// client table exists.
std::atomic<int> liveClients{0};

class CountedConnection : public Connection {
 public:
  CountedConnection(i4_socket* socket, socketpool* pool) : Connection(socket, pool) { liveClients.fetch_add(1); }
  ~CountedConnection() override { liveClients.fetch_sub(1); }
};

}  // namespace

Connection* makeClientConnection(i4_socket* socket, socketpool* pool) { return new CountedConnection(socket, pool); }

Connection* makeController(i4_socket* socket, socketpool* pool) { return new Connection(socket, pool); }

Connection* makeUdpDoor(socketpool*, int, int) { return nullptr; }

int clientCountForDoor() { return liveClients.load(); }
