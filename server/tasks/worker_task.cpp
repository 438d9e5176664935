#include "server/tasks/worker_task.h"

#include "i4min/error/error.h"
#include "server/app/output_channel.h"
#include "server/tasks/connection.h"
#include "server/tasks/socket_pool.h"

void WorkerTask::run() {
  // Waits at most the idle interval for a member, so a stop is seen soon.
  Connection* member = pool_->waitReady(socketpool::kIdleSleepMs);
  if (member == nullptr) return;
  try {
    member->doTask(pool_);
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in Task\n");
  }
  pool_->memberDone();
}
