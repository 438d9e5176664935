// The status broadcast and the known-server list, over the client and discovery services.
#include "server/tasks/maintenance_hooks.h"

#include "server/admin/controller.h"
#include "server/app/run_server.h"
#include "server/service/client_messages.h"
#include "server/service/client_table.h"
#include "server/search/file_index.h"
#include "server/service/server_discovery.h"
#include "server/tasks/connection.h"

// Every client connection gets the numbers of clients and of publications.
void broadcastServerStatus() {
  FileIndex* index = fileIndex();
  const int32_t files = index ? index->fileCount() : 0;
  clientTable()->broadcast(makeServerStatus(static_cast<uint32_t>(clientTable()->clientCount()), static_cast<uint32_t>(files)));
}
void reloadWhenAsked() {
  reloadIfAsked();
  reportServiceStatus(false);
}

void dropStalledClients() {
  const uint64_t now = Connection::nowMs();
  clientTable()->dropStalled(now);
  Controller::dropStalled(now);
}
void runDiscoveryPass() { serverDiscovery()->discoveryPass(); }
void loadKnownServerList() { serverDiscovery()->load(); }
void saveKnownServerList() { serverDiscovery()->save(); }
