#include "server/app/run_server.h"

#include <algorithm>
#include <atomic>
#include <string>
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
#include "server/app/listen_retry.h"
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

// The doors waiting to listen; reachable until the process ends, since its thread may
// still be finishing when stop() returns.
ListenRetry* listenRetry = nullptr;

// Opens a TCP door; one that cannot listen stays out of the pool and waits in retry
// for its port (without retries, or under --strict, it is dropped).
bool openDoor(SocketPool& pool, int32_t port, uint32_t address, DoorServices& services, ListenRetry* retry) {
  Door* door = new Door(&pool, port, services, address);
  if (door->listen(kDoorTimeoutMs)) return true;
  if (retry == nullptr) {
    delete door;
    return false;
  }
  retry->add(
      port, [door] { return door->listen(kDoorTimeoutMs, false); }, [door] { delete door; });
  return false;
}

// The UDP doors (a first one and the readers beside it) on port, in the pool; false,
// with nothing left behind, when the port cannot be bound (said only when report).
bool openUdpDoors(SocketPool& pool, int32_t port, int readers, bool report) {
  auto* udpDoor = new ExClientDoor(&pool, port, kDoorTimeoutMs, readers, report);
  if (!udpDoor->listening()) {
    delete udpDoor;
    return false;
  }
  while (udpDoor->moreReaders() > 0) {
    auto* reader = new ExClientDoor(&pool, *udpDoor);
    if (!reader->joinPool()) delete reader;
  }
  if (!udpDoor->joinPool()) {
    delete udpDoor;
    return false;
  }
  return true;
}

// The metrics endpoint, waiting in retry for its port like a door.
bool openMetrics(int32_t port, uint32_t address, ListenRetry* retry) {
  if (startMetricsEndpoint(port, address, true)) return true;
  if (retry != nullptr)
    retry->add(
        port, [port, address] { return startMetricsEndpoint(port, address, false); }, nullptr);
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
  const std::vector<std::string> waiting =
      read ? settingsLoader().keysNeedingRestart(SettingsLoader::configFile()) : std::vector<std::string>();
  currentChannel()->printLine(
      "Reloaded on SIGHUP: the log file %s; %s", reopened ? "reopened" : "could not be opened",
      !read                            ? "the settings file could not be read."
      : welcomeChanged && adminChanged ? "the welcome texts and the admin credentials changed."
      : welcomeChanged                 ? "the welcome texts changed."
      : adminChanged                   ? "the admin credentials changed."
                                       : "nothing else changed.");
  if (!waiting.empty()) {
    std::string keys;
    for (const std::string& key : waiting) keys += (keys.empty() ? "" : ", ") + key;
    currentChannel()->printLine("Changed keys that take effect only at a restart: %s.", keys.c_str());
  }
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
  // A loop a worker: no two workers meet in one kernel watch.
  pool.setLoops(settings->threads_);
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
  // Under --strict a door that cannot listen ends the server, so none waits for its port.
  const uint32_t retryMs =
      static_cast<uint32_t>(settings->listenRetry_ > 0 ? settings->listenRetry_ : 0) * 1000;
  if (!strictDoors && retryMs > 0) listenRetry = new ListenRetry(retryMs);
  const bool adminListens =
      openDoor(pool, settings->adminPort_, settings->adminListenIP_, adminServices, listenRetry);
  const bool clientListens =
      openDoor(pool, settings->port_, settings->listenIP_, clientServices, listenRetry);
  const bool metricsListen = settings->metricsPort_ == 0 ||
                             openMetrics(settings->metricsPort_, settings->metricsListenIP_, listenRetry);
  if (strictDoors && !(adminListens && clientListens && metricsListen)) {
    currentChannel()->printLine("A door cannot listen: the server stops (--strict).");
    exitStatus.store(2);
    requestServerStop();
  }
  // Several readers of the UDP port, each its own member with its own socket, so that
  // several workers answer datagrams at once; a port in use waits in the retry too.
  const int readers = std::max(1, std::min(settings->udpReaders_, settings->threads_));
  if (!openUdpDoors(pool, settings->port_ + 4, readers, true)) {
    if (strictDoors) {
      currentChannel()->printLine("A door cannot listen: the server stops (--strict).");
      exitStatus.store(2);
      requestServerStop();
    } else if (listenRetry != nullptr) {
      SocketPool* shared = &pool;
      const int32_t udpPort = settings->port_ + 4;
      listenRetry->add(
          udpPort, [shared, udpPort, readers] { return openUdpDoors(*shared, udpPort, readers, false); },
          nullptr);
    }
  }
  if (listenRetry != nullptr && !listenRetry->empty()) {
    currentChannel()->printLine("Trying again every %d seconds.", static_cast<int>(settings->listenRetry_));
    listenRetry->start();
  }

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
  if (listenRetry != nullptr) {
    listenRetry->stop();
    listenRetry->abandonPending();
  }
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
