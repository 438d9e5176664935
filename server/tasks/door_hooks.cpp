// Stand-ins until the client, admin and UDP services replace them.
#include "server/tasks/door_hooks.h"
#include "server/tasks/connection.h"

Connection* makeClientConnection(i4_socket* socket, socketpool* pool) { return new Connection(socket, pool); }
Connection* makeController(i4_socket* socket, socketpool* pool) { return new Connection(socket, pool); }
Connection* makeUdpDoor(socketpool*, int, int) { return nullptr; }
int clientCountForDoor() { return 0; }
