// Door: a listening TCP socket whose doTask accepts every waiting peer and hands a
// new connection for each to the pool. ClientDoor (the client port) refuses peers beyond
// maxClients and an address beyond its share; AdminDoor (the admin port) refuses peers
// while too many wait for their login. Built on the main thread,
// run by the workers like every other member.
#pragma once
#include <atomic>
#include <cstdint>
#include "server/tasks/connection.h"

class Door : public Connection {
 public:
  // How long a door rests after an accept failed for want of descriptors.
  static constexpr uint32_t kAcceptPauseMs = 500;
  // Most peers one doTask accepts (the kernel's queue is usually drained well before).
  static constexpr int kAcceptBurst = 4096;

  Door(socketpool* pool, int32_t port);
  ~Door() override;
  void doTask(socketpool* pool) override;
  bool canAccept() override { return true; }
  // Readable, except while resting after running out of descriptors.
  uint32_t interests() override;
  // A new message connection over an accepted socket (owns the socket).
  virtual Connection* createConnection(i4_socket* socket, socketpool* pool) = 0;
  // May a peer from the address ip join? (Beyond canAccept, which counts them all.)
  virtual bool acceptsFrom(uint32_t ip);

  // Opens the listening socket and hands the door to the pool; on failure prints the
  // listen message and stays outside the pool. False on failure.
  bool listen(int timeout_ms);
  int32_t listenPort() const { return listenPort_; }

 protected:
  int32_t listenPort_;
  // When the rest ends, on the pool's timer clock (Connection::nowMs); 0 when not resting.
  std::atomic<uint64_t> restUntilMs_{0};
};

class ClientDoor : public Door {
 public:
  ClientDoor(socketpool* pool, int32_t port) : Door(pool, port) {}
  // Client connections in the client table below the setting maxClients.
  bool canAccept() override;
  // Fewer than maxConnectionsPerIP client connections from ip (said once an address
  // when it is not so).
  bool acceptsFrom(uint32_t ip) override;
  Connection* createConnection(i4_socket* socket, socketpool* pool) override;
};

class AdminDoor : public Door {
 public:
  AdminDoor(socketpool* pool, int32_t port) : Door(pool, port) {}
  // Fewer admin connections than allowed are still waiting for their login.
  bool acceptsFrom(uint32_t ip) override;
  Connection* createConnection(i4_socket* socket, socketpool* pool) override;
};
