// The server list answer names the servers heard from since the last discovery pass.
#include "server/service/live_servers.h"

#include "server/service/server_discovery.h"

void writeLiveServers(i4_file& out) { serverDiscovery()->writeLiveList(out); }
