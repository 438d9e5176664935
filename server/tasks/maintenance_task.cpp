/*
 * Runs one cycle of the jobs and then sleeps, with two countdowns deciding when the periodic ones
 * are due.
 */
#include "server/tasks/maintenance_task.h"

#include "i4min/error/error.h"
#include "i4min/thread/time.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"

void MaintenanceTask::run() {
  try {
    cycle();
  } catch (i4_err&) {
    // The throw skips the rest of that cycle's jobs, but the sleep still follows.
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
    // Reset before the job runs, so a broadcast that throws waits a full period again: from 12,
    // the 13th decrement gives -1.
    statusCountdown_.store(kStatusPeriod);
    statusBroadcasts_.fetch_add(1);
    jobs_.broadcastStatus();
  }
  if (discovery < 0) {
    discoveryCountdown_.store(discoveryPeriodCycles());
    discoveryPasses_.fetch_add(1);
    jobs_.saveKnownServers();
    jobs_.discoveryPass();
  }
  jobs_.discoveryCycle();
}

int32_t MaintenanceTask::discoveryPeriodCycles() {
  // discoveryPeriod in seconds, counted in cycles of kCycleMs (the default 3605 s gives
  // kDiscoveryPeriod: a pass every 721st cycle).
  const int32_t seconds = serverSettings()->discoveryPeriod_;
  const int32_t cycles = seconds / static_cast<int32_t>(kCycleMs / 1000);
  // One less, because the pass runs when the countdown drops below 0: 3605 / 5 = 721 gives 720.
  // Settings under 10 seconds give 0, a pass every cycle.
  return cycles > 1 ? cycles - 1 : 0;
}
