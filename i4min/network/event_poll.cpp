#include "i4min/network/event_poll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "i4min/network/socket.h"

namespace {

uint32_t epoll_events(uint32_t mask, bool lasting) {
  uint32_t events = lasting ? 0u : static_cast<uint32_t>(EPOLLONESHOT);
  if (mask & I4_READABLE) events |= EPOLLIN | EPOLLRDHUP;
  if (mask & I4_WRITABLE) events |= EPOLLOUT;
  return events;
}

// A hang-up or error is readable too: the next read learns what happened.
uint32_t conditions_of(uint32_t events) {
  uint32_t conditions = 0;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conditions |= I4_READABLE;
  if (events & EPOLLOUT) conditions |= I4_WRITABLE;
  if (events & (EPOLLHUP | EPOLLERR)) conditions |= I4_EXCEPTIONAL;
  return conditions;
}

constexpr int kBatch = 256;

}  // namespace

i4_event_poll::i4_event_poll() {
  poll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poll_ >= 0 && wake_ >= 0) {
    epoll_event entry{};
    entry.events = EPOLLIN;  // level-triggered: stays reported until drained
    entry.data.u64 = 0;
    // Without this entry wake() could not end a wait, so the eventfd is given up and failed()
    // turns true.
    if (::epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &entry) != 0) {
      ::close(wake_);
      wake_ = -1;
    }
  }
}

i4_event_poll::~i4_event_poll() {
  if (wake_ >= 0) ::close(wake_);
  if (poll_ >= 0) ::close(poll_);
}

bool i4_event_poll::watch(int handle, uint32_t mask, uint64_t key, bool lasting) {
  if (poll_ < 0 || handle < 0) return false;
  epoll_event entry{};
  entry.events = epoll_events(mask, lasting);
  entry.data.u64 = key;
  return ::epoll_ctl(poll_, EPOLL_CTL_ADD, handle, &entry) == 0;
}

bool i4_event_poll::rearm(int handle, uint32_t mask, uint64_t key, bool lasting) {
  if (poll_ < 0 || handle < 0) return false;
  epoll_event entry{};
  entry.events = epoll_events(mask, lasting);
  entry.data.u64 = key;
  return ::epoll_ctl(poll_, EPOLL_CTL_MOD, handle, &entry) == 0;
}

void i4_event_poll::forget(int handle) {
  if (poll_ < 0 || handle < 0) return;
  epoll_event unused{};
  (void)::epoll_ctl(poll_, EPOLL_CTL_DEL, handle, &unused);
}

void i4_event_poll::wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof(one));
}

int i4_event_poll::wait(event* out, int capacity, int timeout_ms) {
  if (poll_ < 0 || capacity <= 0) return 0;
  epoll_event got[kBatch];
  const int most = capacity < kBatch ? capacity : kBatch;
  int n = ::epoll_wait(poll_, got, most, timeout_ms < 0 ? -1 : timeout_ms);
  if (n <= 0) return 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // Key 0 marks the eventfd. Reading resets its counter, so several wake() calls made before
    // this point end one wait, and the entry takes no slot in out: a wake-up alone gives count 0.
    if (got[i].data.u64 == 0) {
      uint64_t drained;
      (void)!::read(wake_, &drained, sizeof(drained));
      continue;
    }
    out[count].key = got[i].data.u64;
    out[count].conditions = conditions_of(got[i].events);
    ++count;
  }
  return count;
}
