// Factories and counts the doors and start-up call into the client, admin and UDP
// services (defined in server/app/door_hooks.cpp, where every layer is known, so that
// the doors need nothing above them). Called on worker threads
// (doors) and the main thread (start-up).
#pragma once
#include <cstdint>

class Connection;
class i4_socket;
class socketpool;

// A new client connection over an accepted, non-blocking socket. The factory owns the
// socket in every case (it destroys it if it makes nothing); the door hands the result
// to the pool.
Connection* makeClientConnection(i4_socket* socket, socketpool* pool);
// A new remote-controller connection over an accepted, non-blocking socket (as above).
Connection* makeController(i4_socket* socket, socketpool* pool);
// The UDP door on port (the client port + 4), already handed to the pool with
// UDPDoor::joinPool(); null when there is none.
Connection* makeUdpDoor(socketpool* pool, int port, int timeout_ms);
// Client connections that count against maxClients.
int clientCountForDoor();
// Client connections from the address ip (against maxConnectionsPerIP).
int clientConnectionsFrom(uint32_t ip);
// Admin connections still waiting for their login, and how many may wait at once.
int adminConnectionsWaiting();
int adminConnectionsMostWaiting();
