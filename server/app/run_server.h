// runServer: start-up in its fixed order, the main loop and shutdown, on the main
// thread. requestServerStop() is what the SIGTERM/SIGINT handlers call.
#pragma once

void runServer();

// Async-signal-safe: ends the main loop at its next check.
void requestServerStop();
bool serverStopRequested();
