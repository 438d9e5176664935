#include "server/tasks/maintenance_task.h"

#include "i4min/error/error.h"
#include "i4min/thread/time.h"
#include "server/core/output_channel.h"

void MaintenanceTask::run() {
  try {
    cycle();
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in Task\n");
  }
  i4_sleep(cycleMs_);
}

void MaintenanceTask::cycle() {
  jobs_.reloadWhenAsked();
  jobs_.dropStalled();
  int32_t status = statusCountdown_.fetch_sub(1) - 1;
  int32_t discovery = discoveryCountdown_.fetch_sub(1) - 1;
  if (status < 0) {
    statusCountdown_.store(kStatusPeriod);
    statusBroadcasts_.fetch_add(1);
    jobs_.broadcastStatus();
  }
  if (discovery < 0) {
    discoveryCountdown_.store(kDiscoveryPeriod);
    discoveryPasses_.fetch_add(1);
    jobs_.saveKnownServers();
    jobs_.discoveryPass();
  }
}
