// socketpool: the one thread that waits on the sockets of every member (doors,
// client and admin connections, the UDP door), judges which members have work and
// queues them on the ready list for the workers. The pool owns its members once they
// are active and destroys them when they leave; it never takes a member's own lock
// while holding one of its list locks.
// add(), remove() and takeReady() may be called from any thread; run() and the
// active list belong to the pool thread; destroyAll() runs after every thread stopped.
#pragma once
#include "i4min/thread/critical_section.h"
#include "i4min/thread/semaphore.h"
#include "server/records/ptr_list.h"
#include "server/tasks/task.h"

class Connection;
class i4_socket_set;

class socketpool : public Task {
 public:
  static constexpr int kSelectTimeoutMs = 200;
  static constexpr uint32_t kIdleSleepMs = 100;

  socketpool() = default;
  ~socketpool() override;

  // Makes the socket set, then starts the thread.
  void start() override;
  // One pass: wait, judge readiness, apply pending additions and removals.
  void run() override;

  // Hands a member to the pool; it joins the active list at the next pass.
  void add(Connection* member);
  // Asks for a member's removal; it is destroyed at the next pass, exactly once. A
  // member asks for itself from its doTask (the pool from isReady); other threads
  // have a member dropped with Connection::setClosing instead.
  void remove(Connection* member);
  // The oldest ready member, or null.
  Connection* takeReady();
  // Waits up to timeout_ms for a ready member and takes it; null when none came.
  Connection* waitReady(uint32_t timeout_ms);
  // Called by a worker when a member's doTask returned: a pass that found nothing
  // waits for this (at most the idle interval) instead of sleeping blindly.
  // One pending wake-up at most: counting every doTask would leave thousands of
  // signals behind under load, and idle passes would then never wait again.
  void memberDone() { doneSignal_.signal_once(); }
  // Wake-ups waiting to be taken by an idle pass (0 or 1).
  uint32_t pendingWakeUps() { return doneSignal_.count(); }
  // At shutdown, with the pool and every worker stopped: destroys every active and
  // every pending-addition member.
  void destroyAll();

  // The set the members' sockets are entered in; null before start().
  i4_socket_set* socketSet() const { return socketSet_; }
  // Pool thread only (or with the pool stopped): members being watched.
  int activeCount() { return activeList_.count(); }
  bool isActive(Connection* member) { return activeList_.contains(member); }

  // Pool thread only: applies pending additions, then pending removals.
  void applyPendingChanges();

 private:
  PtrList readyList_;        // guarded by readyLock_
  PtrList activeList_;       // pool thread only
  PtrList pendingRemoval_;   // guarded by removalLock_
  PtrList pendingAddition_;  // guarded by additionLock_
  i4_critical_section additionLock_;
  i4_critical_section removalLock_;
  i4_critical_section readyLock_;
  i4_semaphore readySignal_;  // one signal per member queued on readyList_
  i4_semaphore doneSignal_;   // a finished doTask since the last idle wait (0 or 1)
  i4_socket_set* socketSet_ = nullptr;  // owned
};
