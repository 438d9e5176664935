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

// Opens the metrics endpoint on address:port (address as in sin_addr.s_addr) and
// starts its thread; false (after the lines naming the port and the reason, when
// report is true) when it cannot listen. The main thread, or the one retrying doors.
bool startMetricsEndpoint(int32_t port, uint32_t address, bool report);
// Stops the endpoint's thread and closes it; nothing when none was started.
void stopMetricsEndpoint();
