// Door: a listening TCP socket whose doTask accepts every waiting peer and hands a
// new connection for each to the pool; its DoorServices (not owned) say whom it lets in
// and make the connections. Built on the main thread, run by the workers like every
// other member.
#pragma once
#include <atomic>
#include <cstdint>

#include "server/tasks/connection.h"
#include "server/tasks/door_services.h"

class Door : public Connection {
 public:
  // How long a door rests after an accept failed for want of descriptors.
  static constexpr uint32_t kAcceptPauseMs = 500;
  // Most peers one doTask accepts (the kernel's queue is usually drained well before).
  static constexpr int kAcceptBurst = 4096;

  // address: the local address to bind, as in sin_addr.s_addr (0: every interface).
  Door(SocketPool* pool, int32_t port, DoorServices& services, uint32_t address = 0);
  ~Door() override;
  void doTask(SocketPool* pool) override;
  // Readable, except while resting after running out of descriptors.
  uint32_t interests() override;

  // Opens the listening socket and hands the door to the pool; on failure prints the
  // listen message (when report is true) and stays outside the pool, so it may try
  // again later. False on failure.
  bool listen(int timeout_ms, bool report = true);
  int32_t listenPort() const { return listenPort_; }

 protected:
  int32_t listenPort_;
  uint32_t address_;
  DoorServices& services_;
  // When the rest ends, on the pool's timer clock (Connection::nowMs); 0 when not resting.
  std::atomic<uint64_t> restUntilMs_{0};
};
