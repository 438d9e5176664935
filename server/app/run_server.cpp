#include "server/app/run_server.h"
#include <atomic>

namespace {
std::atomic<bool> stopRequested{false};
}

void runServer() {}
void requestServerStop() { stopRequested.store(true); }
bool serverStopRequested() { return stopRequested.load(); }
