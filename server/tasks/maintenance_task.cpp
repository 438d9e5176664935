/*
 * Runs periodic upkeep in cycles, with two countdowns deciding when a cycle also broadcasts the
 * status or saves the server list and runs discovery.
 */
#include "server/tasks/maintenance_task.h"

#include "i4min/error/error.h"
#include "i4min/thread/time.h"
#include "server/app/output_channel.h"
#include "server/tasks/maintenance_hooks.h"

void MaintenanceTask::run() {
  try {
    cycle();
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in Task\n");
  }
  // Outside the try, so a cycle that keeps failing still waits instead of spinning.
  i4_sleep(kCycleMs);
}

void MaintenanceTask::cycle() {
  reloadWhenAsked();
  dropStalledClients();
  // From 12, the twelfth cycle gives 0 and the thirteenth -1, which triggers the broadcast and
  // resets to 12.
  int32_t status = statusCountdown_.fetch_sub(1) - 1;
  int32_t discovery = discoveryCountdown_.fetch_sub(1) - 1;
  if (status < 0) {
    statusCountdown_.store(kStatusPeriod);
    statusBroadcasts_.fetch_add(1);
    broadcastServerStatus();
  }
  if (discovery < 0) {
    discoveryCountdown_.store(kDiscoveryPeriod);
    discoveryPasses_.fetch_add(1);
    saveKnownServerList();
    runDiscoveryPass();
  }
}

MaintenanceTask* maintenanceTask() {
  // Never destroyed: its thread runs until the process ends.
  static MaintenanceTask* task = new MaintenanceTask();
  return task;
}
