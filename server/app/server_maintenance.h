// ServerMaintenance: the maintenance cycle's jobs over the services: the SIGHUP reload
// and the service manager's status, the login and frame deadlines of client and admin
// connections, the status broadcast, and the known-server list and discovery. One
// instance, made at start-up and kept for the whole process (the maintenance thread is
// never stopped).
#pragma once
#include "server/tasks/maintenance_jobs.h"

class ServerMaintenance : public MaintenanceJobs {
 public:
  void reloadWhenAsked() override;
  void dropStalled() override;
  // Every client connection gets the numbers of clients and of publications.
  void broadcastStatus() override;
  void saveKnownServers() override;
  void discoveryPass() override;
  void discoveryCycle() override;
};
