// What the main loop calls into the console (defined in run_hooks.cpp over the
// process's ServerConsole). Called on the main thread.
#pragma once

// The running flag: true until a quit command or message clears it.
bool serverRunning();
// One console cycle: prompt, read one line, dispatch it. Should come back soon after
// serverStopRequested() (server/app/run_server.h) turned true: a stop signal
// interrupts a blocking read on the main thread (EINTR), which should not be retried
// once the stop was requested.
void runConsoleCycle();
