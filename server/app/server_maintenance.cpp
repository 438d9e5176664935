/*
 * Hands each maintenance job on to the service that does it and keeps no state of its own. The
 * reload step reports the service status even when no reload was asked for, because that report
 * also carries the watchdog's sign of life.
 */
#include "server/app/server_maintenance.h"

#include "server/admin/controller.h"
#include "server/app/run_server.h"
#include "server/search/file_index.h"
#include "server/service/client_messages.h"
#include "server/service/client_table.h"
#include "server/service/server_discovery.h"
#include "server/tasks/connection.h"

void ServerMaintenance::reloadWhenAsked() {
  reloadIfAsked();
  reportServiceStatus(false);
}

void ServerMaintenance::dropStalled() {
  // One clock reading serves both sweeps, so client and admin deadlines are measured against the
  // same moment.
  const uint64_t now = Connection::nowMs();
  clientTable()->dropStalled(now);
  Controller::dropStalled(now);
}

void ServerMaintenance::broadcastStatus() {
  FileIndex* index = fileIndex();
  const int32_t files = index ? index->fileCount() : 0;
  clientTable()->broadcast(
      makeServerStatus(static_cast<uint32_t>(clientTable()->clientCount()), static_cast<uint32_t>(files)));
}

void ServerMaintenance::saveKnownServers() { serverDiscovery()->save(); }

void ServerMaintenance::discoveryPass() { serverDiscovery()->discoveryPass(); }

void ServerMaintenance::discoveryCycle() { serverDiscovery()->onCycle(Connection::nowMs()); }
