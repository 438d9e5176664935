// ClientDoorServices: what the client door asks of the client service: a newcomer is
// let in while the client table holds fewer than maxClients connections (when it is
// full, in place of the connection that has waited longest without logging in) and its
// address fewer than maxConnectionsPerIP, and becomes a ClientConnection. No state of
// its own.
#pragma once
#include "server/tasks/door_services.h"

class ClientDoorServices : public DoorServices {
 public:
  bool canAccept() override;
  // Said once an address on the console when it is refused.
  bool acceptsFrom(uint32_t ip) override;
  Connection* createConnection(i4_socket* socket, SocketPool* pool) override;
};
