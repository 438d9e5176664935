// i4_datagram_group: the UDP sockets of one port bound to every address, one for each
// reader of this process. With several, they share the port (SO_REUSEPORT) and the
// kernel spreads datagrams over them by sender, so all of one sender's datagrams reach
// the same socket, in order. No other process takes part: the first socket is bound
// alone (so the port must be free), the others join it, and then a guard socket held
// by the group (bound to 127.0.0.1 on the port, not sharing, and connected to itself,
// so it never receives a datagram) refuses every later bind to the port on every
// address or on 127.0.0.1. The group checks that refusal and falls back to one socket
// when the system does not give it. The group owns the sockets it has not handed out.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class i4_socket;

class i4_datagram_group {
 public:
  // Readers a group has at most (beyond, the kernel checks binds another way).
  static constexpr int kMaxSockets = 8;

  i4_datagram_group() = default;
  ~i4_datagram_group();

  // Binds up to count (at most kMaxSockets) non-blocking sockets to port (0: a free
  // one); false when even the first cannot be bound. Each reports the local address
  // each datagram was sent to.
  bool bind(uint16_t port, int count);
  // Sockets bound and not yet handed out.
  int count() const { return static_cast<int>(sockets_.size()); }
  // Hands the next socket to the caller, who owns it; null when none is left.
  i4_socket* take();

  i4_datagram_group(const i4_datagram_group&) = delete;
  i4_datagram_group& operator=(const i4_datagram_group&) = delete;

 private:
  std::vector<i4_socket*> sockets_;  // owned until taken
  std::unique_ptr<i4_socket> guard_;
};
