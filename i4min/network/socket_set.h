// The registration and result lists of sockets waited on together (poll underneath).
// Lists keep the fd_set layout: a 32-bit count then handles; 260 bytes to start, +256
// when full. Used by one thread at a time (the socket pool's).
#pragma once
#include <poll.h>

#include <cstdint>
#include <vector>

// The poll events asked for by a condition mask (1 read, 2 write, 4 except), and the
// conditions that a pollfd's revents report. A failed or reset socket is readable and
// exceptional but never writable, so a refused connect shows as exceptional only; a
// closed descriptor still in a list is exceptional.
short i4_poll_events(uint32_t mask);
uint32_t i4_poll_conditions(short revents);

class i4_socket_set {
 public:
  i4_socket_set();
  virtual int select(int timeout_ms);  // negative: no timeout; the number with events
  virtual ~i4_socket_set();
  virtual uint32_t is_set(int handle, uint32_t mask);  // mask bits 1 read 2 write 4 except

  // Registration, used by i4_socket::add_to_set / remove_from_set.
  void add(int handle, uint32_t mask);
  void remove(int handle);
  uint32_t list_capacity(int which) const;  // bytes of registration list 0 read, 1 write, 2 except
  uint32_t list_count(int which) const;

  i4_socket_set(const i4_socket_set&) = delete;
  i4_socket_set& operator=(const i4_socket_set&) = delete;

 private:
  struct List {
    uint32_t* block = nullptr;  // block[0] is the count, handles follow
    uint32_t capacity = 0;      // bytes
  };
  static void grow(List& list, uint32_t capacity);
  static void append(List& list, int handle);

  List registered_[3];
  List results_[3];
  std::vector<pollfd> polled_;  // reused between calls of select
};
