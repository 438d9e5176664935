// What the main loop calls into the console (defined in run_hooks.cpp over the
// process's ServerConsole), and start-up and shutdown into the metrics endpoint.
// Called on the main thread.
#pragma once
#include <cstdint>

// The running flag: true until a quit command or message clears it.
bool serverRunning();
// One console cycle: prompt, read one line, dispatch it. Should come back soon after
// serverStopRequested() (server/app/run_server.h) turned true: a stop signal
// interrupts a blocking read on the main thread (EINTR), which should not be retried
// once the stop was requested.
void runConsoleCycle();

// Opens the metrics endpoint on 127.0.0.1:port and starts its thread; false (after one
// line naming the port and the reason) when it cannot listen.
bool startMetricsEndpoint(int32_t port);
// Stops the endpoint's thread and closes it; nothing when none was started.
void stopMetricsEndpoint();
