#include "server/tasks/worker_task.h"

#include "i4min/error/error.h"
#include "i4min/thread/critical_section.h"
#include "server/app/output_channel.h"
#include "server/tasks/connection.h"
#include "server/tasks/socket_pool.h"

void WorkerTask::run() {
  // Waits at most the idle interval for a member, so a stop is seen soon.
  Connection* member = pool_->waitReady(socketpool::kIdleSleepMs);
  if (member == nullptr) return;
  {
    // Held for the whole call, overrides included: the pool takes this lock before it
    // destroys a member that asked for its removal, so that happens only after the
    // call has returned. The member is not touched once the lock is released.
    i4_lock guard(member->lock());
    try {
      member->doTask(pool_);
    } catch (i4_err&) {
      currentChannel()->printVerbose("*** Exception in Task\n");
    }
  }
  pool_->memberDone();
}
