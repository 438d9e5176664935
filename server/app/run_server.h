// runServer: start-up in its fixed order, the main loop and shutdown, on the main
// thread. requestServerStop() is what the SIGTERM/SIGINT handlers call.
#pragma once

void runServer();

// Async-signal-safe: ends the main loop at its next check.
void requestServerStop();
bool serverStopRequested();

// --strict: a door that cannot listen ends the server with status 2 (main thread,
// before runServer).
void setStrictDoors(bool strict);
// The status main returns: 1, or 2 when --strict ended the server.
int serverExitStatus();

// SIGHUP: asks for the log file to be reopened and the welcome texts and admin
// credentials to be read again (safe in a signal handler).
void requestReload();
// Does that when it was asked for, and says what changed (the maintenance thread).
void reloadIfAsked();

// Tells a service manager (systemd, over $NOTIFY_SOCKET) the users and files, with
// READY=1 once every door listens, and pets its watchdog when it asked for one.
void reportServiceStatus(bool ready);
