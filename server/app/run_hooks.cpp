// What the main loop calls into the console.
#include "server/app/run_hooks.h"

#include <memory>

#include "i4min/thread/time.h"
#include "server/admin/metrics_endpoint.h"
#include "server/admin/server_console.h"
#include "server/app/run_server.h"
#include "server/core/server_settings.h"

namespace {
// Once the console input has ended the loop goes on as in quiet mode: 10-second
// steps, cut short when the server is to stop.
constexpr int32_t kQuietStepMs = 10000;
constexpr uint32_t kStopCheckMs = 100;
// The metrics endpoint, while it runs (the main thread, or the retry thread before
// the main thread stops that).
std::unique_ptr<MetricsEndpoint> metricsEndpoint;
}  // namespace

bool serverRunning() {
  // Quiet mode reads nothing from standard input, confirmations included.
  if (!serverSettings()->console_) serverConsole()->setReadsInput(false);
  return serverConsole()->running();
}

void runConsoleCycle() {
  ServerConsole* console = serverConsole();
  // A wait for a console line ends at a stop signal and at a remote quit alike.
  console->setInterruptCheck([] { return serverStopRequested() || !serverConsole()->running(); });
  if (!console->inputEnded() && console->readCommand()) return;
  i4_time start;
  while (console->running() && !serverStopRequested()) {
    i4_time now;
    int32_t left = kQuietStepMs - now.milli_diff(start);
    if (left <= 0) return;
    i4_sleep(left < static_cast<int32_t>(kStopCheckMs) ? static_cast<uint32_t>(left) : kStopCheckMs);
  }
}

bool startMetricsEndpoint(int32_t port, uint32_t address, bool report) {
  auto endpoint = std::make_unique<MetricsEndpoint>(port);
  endpoint->setAddress(address);
  if (!endpoint->listen(report)) return false;
  endpoint->start();
  metricsEndpoint = std::move(endpoint);
  return true;
}

void stopMetricsEndpoint() {
  if (!metricsEndpoint) return;
  metricsEndpoint->stop();
  metricsEndpoint.reset();
}
