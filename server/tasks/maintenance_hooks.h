// What the maintenance task and start-up call into the client and discovery services
// (defined in server/app/maintenance_hooks.cpp, where every layer is known). Called on the maintenance
// thread (broadcast, discovery, save) and on the main thread (load at start-up, save
// at shutdown).
#pragma once

// Sends the server status message to every client connection.
void broadcastServerStatus();
// Reopens the log and rereads texts when SIGHUP asked for it, and tells a service
// manager how the server is doing.
void reloadWhenAsked();
// Drops the client connections past the login and frame timeouts, and the admin
// connections past their login deadline.
void dropStalledClients();
// Runs one server discovery pass.
void runDiscoveryPass();
// Reads the known-server list file; seeds it from the settings when it is empty.
void loadKnownServerList();
// Writes the known-server list file.
void saveKnownServerList();
