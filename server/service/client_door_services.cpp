#include "server/service/client_door_services.h"

#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/server_settings.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"

bool ClientDoorServices::canAccept() {
  if (clientTable()->clientCount() < serverSettings()->maxClients_) return true;
  // Full: a newcomer takes the place of whoever has waited longest without logging in,
  // so strangers that never log in cannot hold the door.
  return clientTable()->displaceOldestWaiting();
}

bool ClientDoorServices::acceptsFrom(uint32_t ip) {
  const int32_t most = serverSettings()->maxConnectionsPerIP_;
  if (most <= 0 || clientTable()->connectionsFrom(ip) < most) return true;
  i4_string dotted;
  ipToText(ip, dotted);
  reportLimitOnce("maxConnectionsPerIP", ip,
                  "Connection from %s refused: %d client connections from it already\n",
                  dotted.c_str() != nullptr ? dotted.c_str() : "?", static_cast<int>(most));
  return false;
}

Connection* ClientDoorServices::createConnection(i4_socket* socket, SocketPool* pool) {
  return new ClientConnection(socket, pool);
}
