#include "server/tasks/worker_task.h"

void WorkerTask::run() {}
