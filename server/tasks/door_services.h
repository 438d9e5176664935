// DoorServices: what a door asks of the service behind it: whether a newcomer may come
// in (counting everyone, and from one address) and the member made for an accepted
// socket. The service owns its DoorServices and keeps it alive as long as its door;
// the door calls it on the worker that runs the door.
#pragma once
#include <cstdint>

class Connection;
class i4_socket;
class SocketPool;

class DoorServices {
 public:
  virtual ~DoorServices() = default;
  // May one more peer join at all?
  virtual bool canAccept() { return true; }
  // May a peer from the address ip join? (Beyond canAccept, which counts them all.)
  virtual bool acceptsFrom(uint32_t) { return true; }
  // The member for an accepted, non-blocking socket; it owns the socket in every case
  // (destroying it if it makes nothing). The door hands it to the pool.
  virtual Connection* createConnection(i4_socket* socket, SocketPool* pool) = 0;
};
