#include "server/tasks/maintenance_task.h"

void MaintenanceTask::run() {}
void MaintenanceTask::cycle() {}

MaintenanceTask* maintenanceTask() {
  static MaintenanceTask task;
  return &task;
}
