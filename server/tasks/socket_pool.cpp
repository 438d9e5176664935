#include "server/tasks/socket_pool.h"

#include "i4min/error/error.h"
#include "i4min/network/network.h"
#include "i4min/network/socket_set.h"
#include "i4min/thread/time.h"
#include "server/app/output_channel.h"
#include "server/tasks/connection.h"

socketpool::~socketpool() { delete socketSet_; }

void socketpool::start() {
  if (socketSet_ == nullptr) socketSet_ = i4_get_network()->create_set();
  Task::start();
}

void socketpool::run() {
  try {
    bool found = false;
    if (socketSet_ == nullptr) socketSet_ = i4_get_network()->create_set();
    int events = socketSet_->select(kSelectTimeoutMs);
    if (events > 0) {
      for (PtrList::Node* n = activeList_.head(); n->item != nullptr; n = n->next) {
        Connection* member = static_cast<Connection*>(n->item);
        if (!member->isReady()) continue;
        {
          i4_lock guard(readyLock_);
          readyList_.append(member);
        }
        readySignal_.signal();
        found = true;
      }
    }
    applyPendingChanges();
    // Nothing to hand out: wait the idle interval, or less when a busy member
    // finishes and may be ready again.
    if (!found) doneSignal_.wait(kIdleSleepMs);
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in socketpool::run()\n");
  }
}

void socketpool::add(Connection* member) {
  if (member == nullptr) return;
  i4_lock guard(additionLock_);
  pendingAddition_.addUnique(member);
}

void socketpool::remove(Connection* member) {
  if (member == nullptr) return;
  // Only the first request counts: a member is destroyed exactly once even when it
  // asks again after the pool took it off the pending list.
  if (!member->markRemovalRequested()) return;
  i4_lock guard(removalLock_);
  pendingRemoval_.addUnique(member);
}

Connection* socketpool::takeReady() {
  i4_lock guard(readyLock_);
  if (readyList_.empty()) return nullptr;
  Connection* member = static_cast<Connection*>(readyList_.first());
  readyList_.remove(member);
  return member;
}

Connection* socketpool::waitReady(uint32_t timeout_ms) {
  Connection* member = takeReady();
  if (member != nullptr) return member;
  readySignal_.wait(timeout_ms);
  return takeReady();
}

void socketpool::applyPendingChanges() {
  {
    i4_lock guard(additionLock_);
    for (PtrList::Node* n = pendingAddition_.head(); n->item != nullptr; n = n->next) {
      Connection* member = static_cast<Connection*>(n->item);
      if (!activeList_.addUnique(member)) {
        // Registering it again would enter its socket in the set twice.
        currentChannel()->printMessage("ERROR: connection already on list\n");
        continue;
      }
      member->onRegistered();
    }
    pendingAddition_.clear();
  }

  // The removals are taken off the shared list first: onRemoved waits for a member's
  // running doTask to let go of the member's lock, and that doTask may itself be
  // waiting for removalLock_.
  PtrList leaving;
  {
    i4_lock guard(removalLock_);
    leaving.appendAll(pendingRemoval_);
    pendingRemoval_.clear();
  }
  for (PtrList::Node* n = leaving.head(); n->item != nullptr; n = n->next) {
    Connection* member = static_cast<Connection*>(n->item);
    activeList_.remove(member);
    {
      i4_lock guard(readyLock_);
      readyList_.remove(member);
    }
    member->onRemoved();
  }
}

void socketpool::destroyAll() {
  PtrList doomed;
  doomed.appendAll(activeList_);
  {
    i4_lock guard(additionLock_);
    for (PtrList::Node* n = pendingAddition_.head(); n->item != nullptr; n = n->next) doomed.addUnique(n->item);
    pendingAddition_.clear();
  }
  activeList_.clear();
  {
    i4_lock guard(readyLock_);
    readyList_.clear();
  }
  {
    // Members still waiting for removal are left alone (the active ones among them
    // were destroyed above).
    i4_lock guard(removalLock_);
    pendingRemoval_.clear();
  }
  for (PtrList::Node* n = doomed.head(); n->item != nullptr; n = n->next) static_cast<Connection*>(n->item)->destroy();
}
