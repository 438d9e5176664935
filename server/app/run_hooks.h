// What the main loop calls into the console. The definitions in run_hooks.cpp stand
// in until the console replaces them: the running flag stays true (only a signal ends
// the loop) and a console cycle just waits briefly. Called on the main thread.
#pragma once

// The running flag: true until a quit command or message clears it.
bool serverRunning();
// One console cycle: prompt, read one line, dispatch it. Should come back soon after
// serverStopRequested() (server/app/run_server.h) turned true.
void runConsoleCycle();
