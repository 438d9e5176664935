// i4_event_poll: readiness of many handles from the kernel (epoll underneath). Every
// handle is watched one-shot: after it reports once it stays quiet until rearm(), so
// a handle is handed to one worker at a time. Each handle carries a key chosen by the
// caller (never 0, which is the poll's own wake-up). Every operation may be called from
// any thread, wait from several at once (each ready handle goes to one of them). The poll owns its two
// descriptors, not the handles watched.
#pragma once
#include <cstdint>

class i4_event_poll {
 public:
  struct event {
    uint64_t key;
    uint32_t conditions;  // I4_READABLE, I4_WRITABLE, I4_EXCEPTIONAL
  };

  i4_event_poll();
  ~i4_event_poll();
  bool failed() const { return poll_ < 0 || wake_ < 0; }

  // Starts watching handle for the conditions of mask (1 readable, 2 writable); false
  // when the kernel refused (the handle is then not watched). lasting: not one-shot,
  // the handle reports in every wait while a condition holds (for a watch only one
  // thread waits in, whose handles change their mask through rearm).
  bool watch(int handle, uint32_t mask, uint64_t key, bool lasting = false);
  // Watches a handle already entered again, for mask; false when it is not entered.
  bool rearm(int handle, uint32_t mask, uint64_t key, bool lasting = false);
  // Stops watching handle. Events of it that a wait already returned stay valid keys.
  void forget(int handle);
  // Makes a wait in progress, or the next one, return at once (at least one of them
  // when several threads wait).
  void wake();
  // Waits up to timeout_ms (negative: no limit) and fills out with at most capacity
  // events; the count, 0 on timeout, wake-up or interruption. A wake-up is consumed.
  int wait(event* out, int capacity, int timeout_ms);

  i4_event_poll(const i4_event_poll&) = delete;
  i4_event_poll& operator=(const i4_event_poll&) = delete;

 private:
  int poll_ = -1;  // owned
  int wake_ = -1;  // owned eventfd
};
