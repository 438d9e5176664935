// Stand-ins until the console replaces them.
#include "server/app/run_hooks.h"
#include "i4min/thread/time.h"

bool serverRunning() { return true; }
void runConsoleCycle() { i4_sleep(100); }
