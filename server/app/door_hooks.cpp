// The factories and counts the doors call into the services.
#include "server/tasks/door_hooks.h"

#include "server/admin/controller.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/ex_client_door.h"
#include "server/tasks/connection.h"

// The new object is returned as a Connection, so the calling code needs no knowledge of the
// concrete class.
Connection* makeClientConnection(i4_socket* socket, socketpool* pool) { return new ClientConnection(socket, pool); }

Connection* makeController(i4_socket* socket, socketpool* pool) { return new Controller(socket, pool); }

Connection* makeUdpDoor(socketpool* pool, int port, int timeout_ms) {
  auto* door = new ExClientDoor(pool, port, timeout_ms);
  // The door is handed out only once joinPool succeeds; otherwise the caller gets null and has
  // nothing to free.
  if (door->joinPool()) return door;
  delete door;  // no socket: the server runs without UDP service
  return nullptr;
}

int clientCountForDoor() { return clientTable()->clientCount(); }

int clientConnectionsFrom(uint32_t ip) { return clientTable()->connectionsFrom(ip); }

int adminConnectionsWaiting() { return Controller::waitingForLogin(); }

// The limit is Controller's own constant, so a change there needs no edit here.
int adminConnectionsMostWaiting() { return Controller::kMostWaiting; }
