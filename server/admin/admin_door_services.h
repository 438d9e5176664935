// AdminDoorServices: what the admin door asks of remote control: a newcomer is let in
// while fewer than Controller::kMostWaiting connections wait for their login, fewer
// than kMostWaitingPerAddress of them from its address, and becomes a Controller. No
// state of its own.
#pragma once
#include "server/tasks/door_services.h"

class AdminDoorServices : public DoorServices {
 public:
  // Said once an address on the console when it is refused.
  bool acceptsFrom(uint32_t ip) override;
  Connection* createConnection(i4_socket* socket, SocketPool* pool) override;
};
