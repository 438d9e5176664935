// Stand-ins until the client and discovery services replace them.
#include "server/tasks/maintenance_hooks.h"
#include "server/service/server_discovery.h"

void broadcastServerStatus() {}
void runDiscoveryPass() { serverDiscovery()->discoveryPass(); }
void loadKnownServerList() { serverDiscovery()->load(); }
void saveKnownServerList() { serverDiscovery()->save(); }
