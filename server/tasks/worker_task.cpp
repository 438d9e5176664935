#include "server/tasks/worker_task.h"

#include <exception>

#include "i4min/error/error.h"
#include "i4min/thread/critical_section.h"
#include "server/core/output_channel.h"
#include "server/tasks/connection.h"
#include "server/tasks/socket_pool.h"

void WorkerTask::run() {
  // Waits at most the idle interval for a member, so a stop is seen soon.
  if (slot_ < 0) slot_ = pool_->joinWorkers();
  // Marked before the wait: an event collected in it may name a member being taken
  // apart, and until this worker rests again no member it may touch is freed.
  pool_->workerStarts(slot_);
  Connection* member = pool_->waitReady(slot_, SocketPool::kIdleSleepMs);
  if (member == nullptr) {
    pool_->workerRests(slot_);
    return;
  }
  // A member queued only to be taken apart runs no doTask.
  if (!member->removalRequested()) {
    try {
      member->doTask(pool_);
    } catch (i4_err&) {
      currentChannel()->printVerbose("*** Exception in Task\n");
    } catch (const std::exception&) {
      // Running short (memory, threads) while serving one peer drops that peer only:
      // it is taken apart as soon as this call is over.
      currentChannel()->printVerbose("*** Exception in Task\n");
      pool_->remove(member);
    }
  }
  // Watched again, or taken apart when it asked for its removal.
  try {
    pool_->taskDone(member);
  } catch (const std::exception&) {
    currentChannel()->printVerbose("*** Exception in Task\n");
  }
  pool_->workerRests(slot_);
}
