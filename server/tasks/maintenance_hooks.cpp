// Stand-ins until the client and discovery services replace them.
#include "server/tasks/maintenance_hooks.h"

void broadcastServerStatus() {}
void runDiscoveryPass() {}
void loadKnownServerList() {}
void saveKnownServerList() {}
