#include "server/app/run_server.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/service_notify.h"
#include "i4min/string/print.h"
#include "i4min/thread/thread.h"
#include "i4min/thread/thread_warmup.h"
#include "i4min/thread/time.h"
#include "server/admin/admin_door_services.h"
#include "server/admin/controller.h"
#include "server/app/run_hooks.h"
#include "server/app/server_maintenance.h"
#include "server/app/settings_hooks.h"
#include "server/app/settings_loader.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/core/version.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_index.h"
#include "server/service/client_door_services.h"
#include "server/service/client_table.h"
#include "server/service/ex_client_door.h"
#include "server/service/server_discovery.h"
#include "server/tasks/door.h"
#include "server/tasks/maintenance_task.h"
#include "server/tasks/socket_pool.h"
#include "server/tasks/worker_task.h"

namespace {

// Lock-free, so the signal handlers may set it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kDoorTimeoutMs = 500;
constexpr uint32_t kQuietStepMs = 10000;
constexpr uint32_t kStopCheckMs = 100;

// The log channel lives until the process ends; the pointer keeps it reachable.
LogChannel* logChannel = nullptr;

bool keepRunning() { return serverRunning() && !serverStopRequested(); }

// Sleeps one quiet-mode step of 10 seconds; a stop signal or a remote quit cuts it short.
void quietStep() {
  i4_time start;
  for (;;) {
    if (!keepRunning()) return;
    i4_time now;
    int32_t left = static_cast<int32_t>(kQuietStepMs) - now.milli_diff(start);
    if (left <= 0) return;
    i4_sleep(left < static_cast<int32_t>(kStopCheckMs) ? static_cast<uint32_t>(left) : kStopCheckMs);
  }
}

bool strictDoors = false;
std::atomic<int> exitStatus{1};

// Opens a TCP door; one that cannot listen stays out of the pool and is dropped (and
// under --strict ends the server).
bool openDoor(SocketPool& pool, int32_t port, DoorServices& services) {
  Door* door = new Door(&pool, port, services);
  if (door->listen(kDoorTimeoutMs)) return true;
  delete door;
  return false;
}

}  // namespace

void requestServerStop() { stopRequested.store(true); }

void setStrictDoors(bool strict) { strictDoors = strict; }

namespace {
std::atomic<bool> reloadRequested{false};

// The process's loader: it owns ombrix.log, which the library writes from any thread
// until the process ends, so it is never destroyed.
SettingsLoader& settingsLoader() {
  static SettingsLoader* loader = new SettingsLoader(*serverSettings(), serverRecord());
  return *loader;
}
}  // namespace

void requestReload() { reloadRequested.store(true); }

void reportServiceStatus(bool ready) {
  char state[160];
  FileIndex* index = fileIndex();
  i4_snprintf(state, sizeof state, "%sSTATUS=Users: %d, Files: %d%s", ready ? "READY=1\n" : "",
              static_cast<int>(clientTable()->clientCount()),
              static_cast<int>(index != nullptr ? index->fileCount() : 0),
              i4_service_watchdog_usec() != 0 ? "\nWATCHDOG=1" : "");
  i4_service_notify(state);
}

void reloadIfAsked() {
  if (!reloadRequested.exchange(false)) return;
  const bool reopened = logChannel != nullptr && logChannel->reopen();
  bool welcomeChanged = false;
  bool adminChanged = false;
  const bool read = settingsLoader().reloadTexts(welcomeChanged, adminChanged);
  currentChannel()->printLine(
      "Reloaded on SIGHUP: the log file %s; %s", reopened ? "reopened" : "could not be opened",
      !read                            ? "the settings file could not be read."
      : welcomeChanged && adminChanged ? "the welcome texts and the admin credentials changed."
      : welcomeChanged                 ? "the welcome texts changed."
      : adminChanged                   ? "the admin credentials changed."
                                       : "nothing else changed.");
}

int serverExitStatus() { return exitStatus.load(); }

bool serverStopRequested() { return stopRequested.load(); }

void runServer() {
  // Start-up, in this order: everything below relies on what came before it.
  serverMetrics()->markStarted();
  i4_init_all();
  i4_warm_up_thread();  // the main thread's scratch, as every started thread makes its own
  fillTagTable();
  if (logChannel == nullptr) logChannel = new LogChannel();
  setCurrentChannel(logChannel);
  i4_set_network(new i4_tcpip_network());

  ServerSettings* settings = serverSettings();
  settingsLoader().load();
  sizeFileIndex(settings->tableSize_);
  Controller::setIdleLimitMs(
      static_cast<uint64_t>(settings->adminIdleTimeout_ > 0 ? settings->adminIdleTimeout_ : 0) * 1000);
  Controller::setLoginDeadlineMs(
      static_cast<uint64_t>(settings->adminLoginTimeout_ > 0 ? settings->adminLoginTimeout_ : 10) * 1000);

  OutputChannel* out = currentChannel();
  out->printLine("Welcome to Ombrix server v%d.%d.", kVersionMajor, settings->versionMinor_);
  char ip[kDottedIpSize];
  out->printLine("Using IP: %s\n", i4_dotted_ip(settings->ownIP_, ip));

  SocketPool pool;
  pool.start();
  std::vector<WorkerTask*> workers;
  for (int i = 0; i < settings->threads_; ++i) {
    WorkerTask* worker = new WorkerTask(&pool);
    worker->start();
    workers.push_back(worker);
  }

  serverDiscovery()->load();

  // The doors' services and the maintenance jobs live as long as the process.
  static AdminDoorServices adminServices;
  static ClientDoorServices clientServices;
  const bool adminListens = openDoor(pool, settings->adminPort_, adminServices);
  const bool clientListens = openDoor(pool, settings->port_, clientServices);
  const bool metricsListen = settings->metricsPort_ == 0 || startMetricsEndpoint(settings->metricsPort_);
  if (strictDoors && !(adminListens && clientListens && metricsListen)) {
    currentChannel()->printLine("A door cannot listen: the server stops (--strict).");
    exitStatus.store(2);
    requestServerStop();
  }
  // Several readers of the UDP port, each its own member with its own socket, so that
  // several workers answer datagrams at once.
  const int readers = std::max(1, std::min(settings->udpReaders_, settings->threads_));
  auto* udpDoor = new ExClientDoor(&pool, settings->port_ + 4, kDoorTimeoutMs, readers);
  while (udpDoor->moreReaders() > 0) {
    auto* reader = new ExClientDoor(&pool, *udpDoor);
    if (!reader->joinPool()) delete reader;
  }
  if (!udpDoor->joinPool()) delete udpDoor;  // no socket: the server runs without UDP service

  // Ready once every door listens; the maintenance cycle tells the status after that.
  reportServiceStatus(true);
  // Never destroyed: its thread runs until the process ends.
  (new MaintenanceTask(*new ServerMaintenance))->start();

  // Main loop.
  if (settings->console_) {
    currentChannel()->printLine("Enter commands at any time (type '?' for help)\n");
    while (keepRunning()) runConsoleCycle();
  } else {
    while (keepRunning()) quietStep();
  }

  i4_service_notify("STOPPING=1");
  stopMetricsEndpoint();
  // Shutdown: the workers first (each finishes its current member), then the pool,
  // then every member left in it.
  for (WorkerTask* worker : workers) worker->stop();
  pool.stop();
  pool.destroyAll();
  serverDiscovery()->save();
  i4_uninit_all();
  // The workers have ended; their objects go with the list.
  for (WorkerTask* worker : workers) delete worker;
  workers.clear();
}
