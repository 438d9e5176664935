// MaintenanceJobs: what the maintenance task runs in the services above it, each on the
// maintenance thread. Whoever starts the task owns the jobs and keeps them alive as
// long as the task runs (for the whole process).
#pragma once

class MaintenanceJobs {
 public:
  virtual ~MaintenanceJobs() = default;
  // Every cycle: reopens the log and rereads texts when SIGHUP asked for it, and tells a
  // service manager how the server is doing.
  virtual void reloadWhenAsked() {}
  // Every cycle: drops the connections past their login and frame deadlines.
  virtual void dropStalled() {}
  // Every status period: sends the server status to every client.
  virtual void broadcastStatus() {}
  // Every discovery period (and the first cycle): saves the known-server list and runs a
  // discovery pass.
  virtual void saveKnownServers() {}
  virtual void discoveryPass() {}
  // Every cycle, after the above: discovery's own timing (the live list settling, the
  // quick call of newly learnt servers).
  virtual void discoveryCycle() {}
};
