#include "server/tasks/socket_pool.h"

#include <algorithm>
#include <chrono>

#include "i4min/error/error.h"
#include "i4min/network/socket.h"
#include "server/core/output_channel.h"
#include "server/tasks/connection.h"

namespace {

// A member's own socket is entered with the member's address as its key; a second
// handle of the member with the lowest bit set (members are aligned, so it is free).
constexpr uint64_t kExtraBit = 1;

uint64_t keyOf(Connection* member) { return reinterpret_cast<uint64_t>(member); }
Connection* memberOf(uint64_t key) { return reinterpret_cast<Connection*>(key & ~kExtraBit); }

}  // namespace

SocketPool::SocketPool() { loops_.push_back(std::make_unique<Loop>()); }

void SocketPool::setLoops(int loops) {
  loops_.clear();
  for (int i = 0; i < std::max(1, loops); ++i) loops_.push_back(std::make_unique<Loop>());
}

SocketPool::Loop& SocketPool::loopOf(Connection* member) {
  return *loops_[member->poolLoop() < loops_.size() ? member->poolLoop() : 0];
}

i4_event_poll& SocketPool::eventsOf(Connection* member) { return loopOf(member).poll; }

SocketPool::~SocketPool() {
  // Members taken apart after the last pass (none once destroyAll ran).
  freeRetired(true);
}

void SocketPool::run() {
  try {
    {
      std::unique_lock<std::mutex> guard(passLock_);
      if (!passWanted_) {
        const uint64_t now = Connection::nowMs();
        const int wait = nextWaitMs(now);
        passDueMs_ = now + static_cast<uint64_t>(wait);
        passSignal_.wait_for(guard, std::chrono::milliseconds(wait));
      }
      passWanted_ = false;
      passDueMs_ = 0;  // between passes: the next one looks at the timers anyway
    }
    fireTimers(Connection::nowMs());
    // A member taken apart had left the kernel's watch before it was retired; an
    // event of it a worker collected before is covered by that worker's era, so it is
    // freed once no worker may still be touching it.
    freeRetired(false);
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in socketpool::run()\n");
  }
}

void SocketPool::wakePassBefore(uint64_t dueMs) {
  {
    std::lock_guard<std::mutex> guard(passLock_);
    // A pass that waits wakes by itself by passDueMs_; one under way sees the timers.
    if (passDueMs_ == 0 || dueMs >= passDueMs_) return;
    passWanted_ = true;
  }
  passSignal_.notify_one();
}

void SocketPool::add(Connection* member) {
  if (member == nullptr) return;
  try {
    i4_mutex_lock guard(membersLock_);
    // Room in the retired list for every member is made now, while a failure only
    // refuses the newcomer: taking a member apart later must not need memory.
    const size_t held = members_.size() + retired_.size() + 1;
    if (retired_.capacity() < held) retired_.reserve(std::max<size_t>(64, 2 * held));
    // Its loop for good: the members are dealt out over the loops in turn.
    member->setPoolLoop(static_cast<uint32_t>(nextLoop_.fetch_add(1) % loops_.size()));
    if (!members_.insert(member).second) {
      // Registering it again would enter its socket twice.
      currentChannel()->printMessage("ERROR: connection already on list\n");
      return;
    }
  } catch (const std::bad_alloc&) {
    // Never registered anywhere: the pool, its owner now, frees it at once.
    member->destroy();
    throw;
  }
  member->onRegistered();
}

void SocketPool::remove(Connection* member) {
  if (member == nullptr) return;
  // Only the first request counts: a member is taken apart exactly once.
  if (!member->markRemovalRequested()) return;
  // From its own doTask the member is busy and the worker takes it apart when the
  // call returns; from anywhere else an idle member is queued so that a worker does.
  kick(member);
}

bool SocketPool::claim(Connection* member, uint32_t conditions) {
  for (;;) {
    if (member == nullptr || !member->inPool()) return false;
    if (member->isReady()) break;
    // Busy: the kick is kept for the end of its doTask, so that a wake-up that came
    // meanwhile (a one-shot event, a timer) is never lost.
    member->markKickPending();
    if (member->busy()) return false;
    // Its worker finished in between: whoever takes the mark back queues it.
    if (!member->takeKickPending()) return false;
  }
  member->setLastConditions(conditions);
  return true;
}

void SocketPool::queue(Connection* member) {
  Loop& loop = loopOf(member);
  {
    std::lock_guard<std::mutex> guard(loop.readyLock);
    loop.ready.push_back(member);
    loop.readySize.store(loop.ready.size());
  }
  // A worker waiting in the kernel comes for it (pushed first, so none misses it).
  loop.poll.wake();
}

bool SocketPool::kick(Connection* member, uint32_t conditions) {
  if (!claim(member, conditions)) return false;
  queue(member);
  return true;
}

Connection* SocketPool::takeReady() { return takeReady(*loops_[0]); }

Connection* SocketPool::takeReady(Loop& loop) {
  if (loop.readySize.load() == 0) return nullptr;
  Connection* member;
  bool more;
  {
    std::lock_guard<std::mutex> guard(loop.readyLock);
    if (loop.ready.empty()) return nullptr;
    member = loop.ready.front();
    loop.ready.pop_front();
    loop.readySize.store(loop.ready.size());
    more = !loop.ready.empty();
  }
  // One wake-up may stand for several members: the next waiting worker takes the rest.
  if (more) loop.poll.wake();
  return member;
}

Connection* SocketPool::waitReady(uint32_t timeout_ms) { return waitReady(-1, timeout_ms); }

Connection* SocketPool::waitReady(int slot, uint32_t timeout_ms) {
  Loop& loop = *loops_[slot >= 0 ? static_cast<size_t>(slot) % loops_.size() : 0];
  // A loop of its own (or nearly): the worker takes its events in batches. A loop that
  // all workers share gives one event a call, so that the kernel spreads ready sockets
  // over the waiting workers.
  Batch* batch = slot >= 0 && loops_.size() > 1 ? batches_[slot].get() : nullptr;
  const uint64_t until = Connection::nowMs() + timeout_ms;
  for (;;) {
    if (Connection* member = takeReady(loop)) return member;
    if (batch != nullptr && batch->pending()) {
      const i4_event_poll::event& event = batch->events[batch->next++];
      Connection* member = memberOf(event.key);
      // What a second handle showed is the member's to test; only its own socket's
      // conditions are passed on.
      if (claim(member, (event.key & kExtraBit) != 0 ? 0 : event.conditions)) return member;
      continue;
    }
    // A wake-up (a member queued by a kick) returns no event.
    const uint64_t now = Connection::nowMs();
    const int wait = now >= until ? 0 : static_cast<int>(until - now);
    if (batch != nullptr) {
      batch->next = 0;
      batch->count = loop.poll.wait(batch->events, kBatch, wait);
      if (batch->count > 0) continue;
    } else {
      i4_event_poll::event event;
      if (loop.poll.wait(&event, 1, wait) == 1) {
        Connection* member = memberOf(event.key);
        if (claim(member, (event.key & kExtraBit) != 0 ? 0 : event.conditions)) return member;
        continue;
      }
    }
    if (Connection::nowMs() >= until && loop.readySize.load() == 0) return nullptr;
  }
}

int SocketPool::readyCount() {
  size_t n = 0;
  for (auto& loop : loops_) n += loop->readySize.load();
  return static_cast<int>(n);
}

void SocketPool::taskDone(Connection* member) {
  if (member->removalRequested()) {
    takeApart(member);
    return;
  }
  member->clearBusy();
  // A kick, removal or drop that came while the doTask ran found the member busy and
  // queued nothing: it is queued now. Otherwise its socket is watched again.
  if (member->takeKickPending() || member->removalRequested() || member->closing()) {
    if (!claim(member, 0)) return;
    try {
      queue(member);
    } catch (const std::exception&) {
      // Claimed by this call and queued nowhere, it would stay claimed for ever: it is
      // taken apart here instead.
      currentChannel()->printVerbose("*** Exception in Task\n");
      member->markRemovalRequested();
      takeApart(member);
    }
  } else {
    rearm(member);
  }
}

void SocketPool::takeApart(Connection* member) {
  member->leavePool();
  cancelTimers(member);
  // Off the socket set and out of the services (the heavy part of a departure, such
  // as withdrawing its files) here, on the worker; the pool thread only frees it.
  // Running short in a service's departure work must not leave the member half in the
  // pool: it is reported and the member is freed all the same.
  try {
    member->onRemoved();
  } catch (const std::exception&) {
    currentChannel()->printVerbose("*** Exception in Task\n");
  }
  bool first;
  {
    i4_mutex_lock guard(membersLock_);
    members_.erase(member);
    first = retired_.empty();
    // Never grows here: add() made room for every member.
    retired_.push_back({member, era_.fetch_add(1)});
  }
  // While members wait to be freed the pass comes every kRetryFreeMs anyway; waking it
  // for each departure would take a worker's processor from it thousands of times a
  // second.
  if (first) wakePassBefore(Connection::nowMs() + kRetryFreeMs);
}

void SocketPool::freeRetired(bool all) {
  // The members are counted first and the eras read afterwards: a worker that starts
  // after the eras were read may hold a member retired after that, which is not among
  // those counted. Read the other way round, such a member was freed under it.
  size_t counted;
  {
    i4_mutex_lock guard(membersLock_);
    counted = retired_.size();
  }
  if (counted == 0) return;
  betweenFreeSteps();
  uint64_t oldestBusy = UINT64_MAX;  // the earliest era a working worker started in
  if (!all) {
    const int workers = std::min(workerCount_.load(), kMaxWorkers);
    for (int i = 0; i < workers; ++i) {
      const uint64_t started = workerEras_[i].load();
      if (started != 0 && started < oldestBusy) oldestBusy = started;
    }
  }
  // The list is in era order, so those to free lead it. They are taken off in small
  // batches into a fixed array: freeing allocates nothing, so a process short of memory
  // still frees what it can (an allocation failing here would lose the members).
  constexpr size_t kBatch = 64;
  Connection* batch[kBatch];
  while (counted > 0) {
    size_t n = 0;
    {
      i4_mutex_lock guard(membersLock_);
      while (n < kBatch && n < counted && n < retired_.size() && retired_[n].era < oldestBusy) {
        batch[n] = retired_[n].member;
        ++n;
      }
      retired_.erase(retired_.begin(), retired_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (size_t i = 0; i < n; ++i) batch[i]->destroy();
    if (n < kBatch) break;
    counted -= n;
  }
}

int SocketPool::joinWorkers() {
  const int slot = workerCount_.fetch_add(1);
  if (slot >= kMaxWorkers) I4_RAISE("socketpool", 1, "too many workers");
  batches_[slot] = std::make_unique<Batch>();
  return slot;
}

void SocketPool::workerStarts(int slot) {
  // Events still in its batch were taken under the mark it has: it stays.
  if (batches_[slot] != nullptr && batches_[slot]->pending() && workerEras_[slot].load() != 0) return;
  workerEras_[slot].store(era_.load());
}

void SocketPool::workerRests(int slot) {
  if (batches_[slot] != nullptr && batches_[slot]->pending()) return;
  workerEras_[slot].store(0);
}

// With a loop a worker, one thread waits in each watch: the members' registrations last
// and change only with their masks. A watch that workers share stays one-shot, so that
// a ready socket goes to one of them.
void SocketPool::rearm(Connection* member) {
  member->watchSocket(loopOf(member).poll, keyOf(member), false, loops_.size() > 1);
}

void SocketPool::rearmNew(Connection* member) {
  member->watchSocket(loopOf(member).poll, keyOf(member), true, loops_.size() > 1);
}

bool SocketPool::watchExtra(Connection* member, int handle, uint32_t mask) {
  return loopOf(member).poll.watch(handle, mask, keyOf(member) | kExtraBit);
}

bool SocketPool::rearmExtra(Connection* member, int handle, uint32_t mask) {
  return loopOf(member).poll.rearm(handle, mask, keyOf(member) | kExtraBit);
}

void SocketPool::forgetExtra(Connection* member, int handle) { loopOf(member).poll.forget(handle); }

void SocketPool::kickAfter(Connection* member, uint32_t delay_ms) {
  const uint64_t due = Connection::nowMs() + delay_ms;
  {
    i4_mutex_lock guard(timersLock_);
    auto known = timerOf_.find(member);
    if (known != timerOf_.end()) {
      timers_.erase(known->second);
      known->second = timers_.emplace(due, member);
    } else {
      timerOf_.emplace(member, timers_.emplace(due, member));
    }
  }
  wakePassBefore(due);  // only when the waiting pass would wake later than this
}

void SocketPool::cancelTimers(Connection* member) {
  i4_mutex_lock guard(timersLock_);
  auto known = timerOf_.find(member);
  if (known == timerOf_.end()) return;
  timers_.erase(known->second);
  timerOf_.erase(known);
}

void SocketPool::fireTimers(uint64_t now) {
  std::vector<Connection*> due;
  {
    i4_mutex_lock guard(timersLock_);
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(timers_.begin()->second);
      timerOf_.erase(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
  }
  // A member taken apart cancelled its timer first and is freed only by this thread,
  // so every member still due here is alive.
  for (Connection* member : due) kick(member);
}

int SocketPool::nextWaitMs(uint64_t now) {
  {
    // A member retired is freed as soon as the workers' eras allow.
    i4_mutex_lock guard(membersLock_);
    if (!retired_.empty()) return kRetryFreeMs;
  }
  i4_mutex_lock guard(timersLock_);
  if (timers_.empty()) return kSelectTimeoutMs;
  const uint64_t next = timers_.begin()->first;
  if (next <= now) return 0;
  return next - now < static_cast<uint64_t>(kSelectTimeoutMs) ? static_cast<int>(next - now)
                                                              : kSelectTimeoutMs;
}

int SocketPool::activeCount() {
  i4_mutex_lock guard(membersLock_);
  return static_cast<int>(members_.size());
}

bool SocketPool::isActive(Connection* member) {
  i4_mutex_lock guard(membersLock_);
  return members_.count(member) != 0;
}

void SocketPool::destroyAll() {
  std::vector<Connection*> doomed;
  {
    i4_mutex_lock guard(membersLock_);
    doomed.assign(members_.begin(), members_.end());
    members_.clear();
  }
  freeRetired(true);
  for (auto& loop : loops_) {
    std::lock_guard<std::mutex> guard(loop->readyLock);
    loop->ready.clear();
    loop->readySize.store(0);
  }
  {
    i4_mutex_lock guard(timersLock_);
    timers_.clear();
    timerOf_.clear();
  }
  for (Connection* member : doomed) {
    member->leavePool();
    member->destroy();
  }
}
