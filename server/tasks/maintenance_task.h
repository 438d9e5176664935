// MaintenanceTask: one thread for the whole process that wakes every cycle (5 seconds),
// runs its jobs' reload and deadline checks every cycle, the status broadcast every 13th
// and saves the known-server list and runs a discovery pass in the first cycle and then
// every discoveryPeriod seconds (721 cycles by default), and discovery's own timing every
// cycle. Never stopped. Its jobs are not owned.
#pragma once
#include <atomic>
#include <cstdint>

#include "server/tasks/maintenance_jobs.h"
#include "server/tasks/task.h"

class MaintenanceTask : public Task {
 public:
  static constexpr int32_t kStatusPeriod = 12;      // reset value of the status countdown
  static constexpr int32_t kDiscoveryPeriod = 720;  // reset value of the discovery countdown by default
  static constexpr uint32_t kCycleMs = 5000;

  // cycleMs: the sleep between cycles (tests run it shorter).
  explicit MaintenanceTask(MaintenanceJobs& jobs, uint32_t cycleMs = kCycleMs)
      : jobs_(jobs), cycleMs_(cycleMs) {}
  void run() override;
  // One cycle without the sleep: count down, broadcast, discover (for run and tests).
  void cycle();

  int32_t discoveryCountdown() const { return discoveryCountdown_.load(); }
  int32_t statusCountdown() const { return statusCountdown_.load(); }
  // How many status broadcasts and discovery passes the cycles ran.
  uint32_t statusBroadcasts() const { return statusBroadcasts_.load(); }
  uint32_t discoveryPasses() const { return discoveryPasses_.load(); }
  // The discovery countdown's reset value for the setting discoveryPeriod.
  static int32_t discoveryPeriodCycles();

 private:
  MaintenanceJobs& jobs_;
  const uint32_t cycleMs_;
  std::atomic<int32_t> discoveryCountdown_{0};
  std::atomic<int32_t> statusCountdown_{kStatusPeriod};
  std::atomic<uint32_t> statusBroadcasts_{0};
  std::atomic<uint32_t> discoveryPasses_{0};
};
