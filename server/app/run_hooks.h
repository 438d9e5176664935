// What the main loop calls into the console. The definitions in run_hooks.cpp stand
// in until the console replaces them: the running flag stays true (only a signal ends
// the loop) and a console cycle just waits briefly. Called on the main thread.
#pragma once

// The running flag: true until a quit command or message clears it.
bool serverRunning();
// One console cycle: prompt, read one line, dispatch it. Should come back soon after
// serverStopRequested() (server/app/run_server.h) turned true: a stop signal
// interrupts a blocking read on the main thread (EINTR), which should not be retried
// once the stop was requested.
void runConsoleCycle();
