// SocketPool: the members (doors, client and admin connections, the UDP door) and how
// readiness reaches the workers. The pool has one or more loops (setLoops, before
// anything is added): each a kernel watch (epoll) with its own ready list. A member is
// given a loop when it is added, its socket is watched one-shot in that loop's watch,
// and its kicks go to that loop's ready list. The workers wait in the loops themselves
// (worker slot s in loop s modulo the loops): with one loop, shared by every worker, a
// worker takes one event at a time, so the kernel hands each ready socket straight to
// one waiting worker; with a loop a worker, each takes its loop's events in batches
// and no two workers meet in one kernel watch. A member that reported is busy and unwatched until its doTask
// ended and the worker watched it again, so no member ever runs on two threads. Kicks (a drop, a removal, a
// timer, a wake-up kept while busy) go on a ready list that waiting workers are woken for. The pool thread
// keeps the timers and frees members: a member that asked for its removal is taken apart by the worker that
// ran its last doTask, and freed by the pool thread once no worker may still touch it. The pool owns its
// members from add() on. Any thread may call the public operations except run (the
// pool thread) and destroyAll (after every thread stopped); a thread that is not the
// member's worker and touches a member (a kick, a frame queued) knows it alive by a
// lock its retire takes (the client table's, a room's) or by marking itself as a
// worker (workerStarts) meanwhile.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "i4min/network/event_poll.h"
#include "i4min/thread/critical_section.h"
#include "server/tasks/task.h"

class Connection;

class SocketPool : public Task {
 public:
  // Longest wait of one pass, so that a stop is seen soon.
  static constexpr int kSelectTimeoutMs = 200;
  // Wait of a pass while retired members wait for the workers' eras to pass.
  static constexpr int kRetryFreeMs = 10;
  // Longest wait of a worker for a member, for the same reason.
  static constexpr uint32_t kIdleSleepMs = 100;

  // Events a worker takes from its own loop at once.
  static constexpr int kBatch = 64;

  SocketPool();
  ~SocketPool() override;

  // The number of loops (at least 1; 1 at first), before any member is added and any
  // worker waits. The server gives each worker a loop of its own.
  void setLoops(int loops);
  int loops() const { return static_cast<int>(loops_.size()); }

  // One pass: wait for the next timer (or a wake-up), queue the members due, free the
  // members taken apart that no worker may still touch.
  void run() override;

  // Makes the member part of the pool at once: its socket is watched from here on. A
  // member added twice is reported and kept once. The pool owns it from this call: when
  // even that runs short (std::bad_alloc, passed on) the member is freed.
  void add(Connection* member);
  // Asks for a member's removal; only the first request counts. The member is taken
  // apart after its running doTask (or at once by the next worker when it is idle).
  void remove(Connection* member);
  // The oldest member on the first loop's ready list, or null.
  Connection* takeReady();
  // Waits up to timeout_ms for a member and takes it (marked busy): one on the ready
  // list, or one whose socket reported; null when none came. The caller is a worker
  // that marked its start (workerStarts) before, since an event may name a member
  // that is being taken apart meanwhile. Without a slot: the first loop, one event a
  // wait; with the worker's slot: its loop, and with a loop a worker, in batches.
  Connection* waitReady(uint32_t timeout_ms);
  Connection* waitReady(int slot, uint32_t timeout_ms);
  // A worker ran the member's doTask (or skipped it for a removal): the member is
  // taken apart when it asked for that, else watched again.
  void taskDone(Connection* member);
  // At shutdown, with the pool and every worker stopped: destroys every member once.
  void destroyAll();

  // Queues the member for a worker unless it is busy or not in the pool; conditions
  // are what its socket showed (0 when nothing did). True when it was queued.
  bool kick(Connection* member, uint32_t conditions = 0);
  // Kicks the member once delay_ms have passed (unless it left the pool by then). A
  // member has one timer at most: a new one replaces the one before.
  void kickAfter(Connection* member, uint32_t delay_ms);
  // Takes back the member's timer, if it has one.
  void cancelTimers(Connection* member);
  // Watches the member's socket again for what it wants now (its interests()).
  void rearm(Connection* member);
  // Enters a member's socket in the watch for the first time (its onRegistered).
  void rearmNew(Connection* member);
  // The kernel's watch of the member's socket (its loop's).
  i4_event_poll& eventsOf(Connection* member);
  // A second handle of the member (not owned): once it shows a condition of mask, the
  // member is kicked. One-shot, like the members' sockets.
  bool watchExtra(Connection* member, int handle, uint32_t mask);
  bool rearmExtra(Connection* member, int handle, uint32_t mask);
  void forgetExtra(Connection* member, int handle);

  // Workers' marks, so that a member is freed only once no worker may still touch it:
  // a worker joins once, says when it starts handling a member and when it is done. A
  // worker with events of its batch still to take keeps the mark it had when it took
  // them, so that none of their members is freed meanwhile.
  int joinWorkers();
  void workerStarts(int slot);
  void workerRests(int slot);

  // Members in the pool (added and not taken apart).
  int activeCount();
  bool isActive(Connection* member);
  // Members on the ready list.
  int readyCount();
  // Makes a waiting pass end at once if it would otherwise wake after dueMs.
  void wakePassBefore(uint64_t dueMs);

 protected:
  // Called by a pass that frees members between taking the retired ones and reading
  // the workers' eras: a seam for tests, which start workers and retire members there.
  virtual void betweenFreeSteps() {}

 private:
  // Marks the member busy for the ready list (or keeps the kick for the end of its
  // doTask); true when it is to be queued.
  bool claim(Connection* member, uint32_t conditions);
  // Appends a claimed member to the ready list and wakes a waiting worker for it.
  void queue(Connection* member);
  void takeApart(Connection* member);
  void fireTimers(uint64_t now);
  int nextWaitMs(uint64_t now);
  struct Retired {
    Connection* member;
    uint64_t era;  // the era when it was taken apart
  };
  // Frees the retired members no worker may still touch (all of them when every
  // worker rests).
  void freeRetired(bool all);

  // One kernel watch and its ready list. The ready list's lock is a plain mutex
  // (taken for kicks only); only the functions that touch the list take it, so it is
  // left out of the annotations.
  struct Loop {
    i4_event_poll poll;
    std::mutex readyLock;
    std::deque<Connection*> ready;
    std::atomic<size_t> readySize{0};  // ready.size(), read without the lock
  };
  // Events a worker took from its loop and has not handled yet (its own; no lock).
  struct Batch {
    i4_event_poll::event events[kBatch];
    int next = 0;
    int count = 0;
    bool pending() const { return next < count; }
  };
  Loop& loopOf(Connection* member);
  Connection* takeReady(Loop& loop);

  std::vector<std::unique_ptr<Loop>> loops_;  // fixed once members are added
  std::atomic<uint32_t> nextLoop_{0};

  // The pool thread's wait between passes.
  std::mutex passLock_;
  std::condition_variable passSignal_;
  bool passWanted_ = false;
  uint64_t passDueMs_ = 0;  // when the waiting pass wakes by itself; 0 while none waits

  i4_mutex membersLock_;
  std::unordered_set<Connection*> members_ I4_GUARDED_BY(membersLock_);
  std::vector<Retired> retired_ I4_GUARDED_BY(membersLock_);  // taken apart, freed by the pool thread

  // A worker that starts handling a member records the era it read; 0 while it rests.
  // A member taken apart in era R is freed once every worker rests or started after R.
  std::atomic<uint64_t> era_{1};
  // Fixed slots, so that a worker marks its own without a lock (the most the threads
  // setting allows).
  static constexpr int kMaxWorkers = 1024;
  std::atomic<uint64_t> workerEras_[kMaxWorkers] = {};
  std::atomic<int> workerCount_{0};
  std::unique_ptr<Batch> batches_[kMaxWorkers];  // made by joinWorkers, used by its worker

  i4_mutex timersLock_;
  std::multimap<uint64_t, Connection*> timers_ I4_GUARDED_BY(timersLock_);
  // Each member's entry in timers_, so that one is replaced or taken back at once.
  std::unordered_map<Connection*, std::multimap<uint64_t, Connection*>::iterator> timerOf_
      I4_GUARDED_BY(timersLock_);
};
