/*
 * Keeps three registration lists, one per condition, and turns them into a single poll call. Each
 * select rebuilds the pollfd array from the lists, merges repeated handles, waits, then sorts the
 * outcome into three result lists that is_set searches. Answers from is_set therefore describe the
 * last select, and handles added since then do not show until the next one.
 */
#include "i4min/network/socket_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "i4min/memory/malloc4.h"
#include "i4min/thread/time.h"

namespace {

constexpr uint32_t kInitialBytes = 260;  // the count and 64 handles
constexpr uint32_t kGrowthBytes = 256;   // 64 more handles
constexpr uint32_t kConditions[3] = {1, 2, 4};

// Handles that fit in capacity bytes after the count word: (260 - 4) / 4 = 64.
uint32_t room(uint32_t capacity) { return (capacity - 4) / 4; }

uint32_t registered_mask(short events) {
  return ((events & POLLIN) ? 1u : 0u) | ((events & POLLOUT) ? 2u : 0u) | ((events & POLLPRI) ? 4u : 0u);
}

}  // namespace

short i4_poll_events(uint32_t mask) {
  short events = 0;
  if (mask & 1) events |= POLLIN;
  if (mask & 2) events |= POLLOUT;
  if (mask & 4) events |= POLLPRI;
  return events;
}

// For example, POLLOUT | POLLERR | POLLHUP gives 1 | 4 = 5: the error withholds the write bit.
uint32_t i4_poll_conditions(short revents) {
  uint32_t conditions = 0;
  const bool failed = (revents & (POLLERR | POLLNVAL)) != 0;
  if (revents & (POLLIN | POLLHUP | POLLERR)) conditions |= 1;
  if ((revents & POLLOUT) && !failed && !(revents & POLLHUP)) conditions |= 2;
  if ((revents & POLLPRI) || failed) conditions |= 4;
  return conditions;
}

i4_socket_set::i4_socket_set() {
  for (int i = 0; i < 3; ++i) {
    grow(registered_[i], kInitialBytes);
    grow(results_[i], kInitialBytes);
  }
}

i4_socket_set::~i4_socket_set() {
  for (int i = 0; i < 3; ++i) {
    free4(registered_[i].block);
    free4(results_[i].block);
  }
}

// The count word is zeroed only for a new block; on later growth realloc4 carries the count and
// handles over.
void i4_socket_set::grow(List& list, uint32_t capacity) {
  const bool fresh = list.block == nullptr;
  list.block = static_cast<uint32_t*>(realloc4(list.block, capacity));
  if (fresh) list.block[0] = 0;
  list.capacity = capacity;
}

// Duplicates are not checked: a handle added twice is listed twice, and remove takes out one entry
// per list. The 65th handle grows the block from 260 to 516 bytes.
void i4_socket_set::append(List& list, int handle) {
  if (list.block[0] >= room(list.capacity)) grow(list, list.capacity + kGrowthBytes);
  list.block[1 + list.block[0]] = static_cast<uint32_t>(handle);
  ++list.block[0];
}

void i4_socket_set::add(int handle, uint32_t mask) {
  for (int i = 0; i < 3; ++i) {
    if (mask & kConditions[i]) append(registered_[i], handle);
  }
}

void i4_socket_set::remove(int handle) {
  for (auto& list : registered_) {
    uint32_t* handles = list.block + 1;
    const uint32_t count = list.block[0];
    for (uint32_t j = 0; j < count; ++j) {
      if (handles[j] == static_cast<uint32_t>(handle)) {
        std::memmove(handles + j, handles + j + 1, (count - j - 1) * sizeof(uint32_t));
        --list.block[0];
        break;
      }
    }
  }
}

uint32_t i4_socket_set::list_capacity(int which) const { return registered_[which].capacity; }

uint32_t i4_socket_set::list_count(int which) const { return registered_[which].block[0]; }

int i4_socket_set::select(int timeout_ms) {
  // One pollfd per distinct handle, asking for the union of its registrations.
  polled_.clear();
  for (int i = 0; i < 3; ++i) {
    const List& list = registered_[i];
    // One slot per registration is enough for the distinct handles, so the fill after poll needs
    // no bounds check.
    if (results_[i].capacity < list.capacity) grow(results_[i], list.capacity);
    // Emptied before the wait, so after a timeout or failure is_set finds nothing.
    results_[i].block[0] = 0;
    for (uint32_t j = 0; j < list.block[0]; ++j) {
      polled_.push_back(pollfd{static_cast<int>(list.block[1 + j]), i4_poll_events(kConditions[i]), 0});
    }
  }
  // Sorting puts equal handles side by side for the merge and gives the result lists the order
  // is_set relies on.
  std::sort(polled_.begin(), polled_.end(), [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
  size_t distinct = 0;
  for (size_t j = 0; j < polled_.size(); ++j) {
    if (distinct > 0 && polled_[distinct - 1].fd == polled_[j].fd) {
      // Handle 7 in both the read and write lists becomes one entry asking for POLLIN | POLLOUT.
      polled_[distinct - 1].events |= polled_[j].events;
    } else {
      polled_[distinct++] = polled_[j];
    }
  }
  polled_.resize(distinct);

  i4_time start;
  int remaining = timeout_ms < 0 ? -1 : timeout_ms;
  int result;
  for (;;) {
    result = ::poll(polled_.data(), polled_.size(), remaining);
    if (result >= 0 || errno != EINTR) break;
    if (timeout_ms >= 0) {
      i4_time now;
      // An interrupted wait resumes with what is left: 300 ms into 1000 leaves 700. The floor of 0
      // matters because poll takes a negative timeout as endless.
      remaining = std::max(0, timeout_ms - now.milli_diff(start));
    }
  }
  if (result <= 0) return result;

  // The result lists hold the ready handles in ascending order, each once.
  int ready = 0;
  for (const pollfd& entry : polled_) {
    if (entry.revents == 0) continue;
    // poll reports POLLERR and POLLHUP unasked; the mask keeps a handle out of lists it was not
    // registered for.
    const uint32_t conditions = i4_poll_conditions(entry.revents) & registered_mask(entry.events);
    for (int i = 0; i < 3; ++i) {
      if (conditions & kConditions[i]) {
        List& list = results_[i];
        list.block[1 + list.block[0]] = static_cast<uint32_t>(entry.fd);
        ++list.block[0];
        // Counts conditions, not handles: one both readable and writable adds 2.
        ++ready;
      }
    }
  }
  return ready;
}

uint32_t i4_socket_set::is_set(int handle, uint32_t mask) {
  uint32_t found = 0;
  for (int i = 0; i < 3; ++i) {
    if (!(mask & kConditions[i])) continue;
    const List& list = results_[i];
    const uint32_t* begin = list.block + 1;
    const uint32_t* end = begin + list.block[0];
    // Binary search depends on the ascending order left by select.
    if (std::binary_search(begin, end, static_cast<uint32_t>(handle))) found |= kConditions[i];
  }
  return found;
}
