// ombrix-load: the load tool of the server. `idle` opens many client connections and
// reports how many the server holds, its accept rate, memory per connection and idle
// CPU; `rtt` measures the round trip of sources requests with 1, 100 and 10,000
// clients connected. Loopback only; every phase is bounded in count and time.
// Exit status: 0 done, 1 the run failed (server not started or not answering), 2 bad
// arguments.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/load/client_swarm.h"
#include "tools/load/load_options.h"
#include "tools/load/load_stats.h"
#include "tools/load/process_probe.h"
#include "tools/load/server_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors the tool keeps besides its connections (epoll, the announced port,
// standard streams, the UDP status socket).
constexpr long kOwnDescriptors = 16;

struct Target {
  std::string host;
  uint16_t port = 0;
  pid_t pid = 0;
};

void onSignal(int) { interruptLoad(); }

Clock::time_point after(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// CPU use of pid while the swarm sits idle for `seconds`, in percent of one core: the
// mean over the whole time, and the mean of each of up to 10 equal windows (the
// server may settle only a while after the connections came). -1 when the process
// cannot be read.
struct IdleCpu {
  double mean = -1;
  std::vector<double> windows;
};

IdleCpu idleCpu(ClientSwarm& swarm, pid_t pid, int seconds) {
  IdleCpu result;
  const int windows = std::min(seconds, 10);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  uint64_t first = 0, last = 0;
  const bool readable = pid > 0 && processCpuTicks(pid, first);
  last = first;
  const auto start = Clock::now();
  for (int w = 1; w <= windows; ++w) {
    const auto windowStart = Clock::now();
    swarm.idle(start + std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000 * w / windows));
    uint64_t now = 0;
    if (!readable || !processCpuTicks(pid, now)) return result;
    const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
    result.windows.push_back(elapsed > 0 ? 100.0 * static_cast<double>(now - last) / tick / elapsed : 0.0);
    last = now;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  result.mean = elapsed > 0 ? 100.0 * static_cast<double>(last - first) / tick / elapsed : -1;
  return result;
}

std::string cpuText(const IdleCpu& cpu) {
  if (cpu.mean < 0) return "not readable";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%% of one core (windows:", cpu.mean);
  std::string out = text;
  for (double w : cpu.windows) {
    std::snprintf(text, sizeof text, " %.1f", w);
    out += text;
  }
  return out + ")";
}

void printStatus(const Target& target) {
  ServerStatus status;
  if (queryServerStatus(target.host, static_cast<uint16_t>(target.port + 4), status, 3000))
    std::printf("  server status (UDP): %u clients, %u files\n", status.clients, status.files);
  else
    std::printf("  server status (UDP): no answer\n");
  if (target.pid > 0) std::printf("  server open descriptors: %d\n", processOpenDescriptors(target.pid));
}

int runIdle(const LoadOptions& options, const Target& target) {
  const int count = options.clients.front();
  ClientSwarm swarm(target.host, target.port, options.login);
  std::string error;
  if (!swarm.prepare(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  std::printf("idle: %d connections (%s), window %d\n", count,
              options.login ? "logged in with low IDs" : "not logged in, one list-rooms request each",
              options.window);

  const uint64_t rssBefore = target.pid > 0 ? processResidentBytes(target.pid) : 0;
  // The server alone, for comparison (at most 10 s: it has nothing to settle from).
  const int emptySeconds = std::min(options.idleSeconds, 10);
  IdleCpu cpuEmpty;
  if (target.pid > 0) cpuEmpty = idleCpu(swarm, target.pid, emptySeconds);

  ClientSwarm::OpenReport opened = swarm.open(count, options.window, after(options.phaseSeconds));
  std::printf("opened: %d answered by the server in %.2f s: accept rate %.0f connections/s\n",
              opened.answered, opened.seconds, opened.seconds > 0 ? opened.answered / opened.seconds : 0.0);
  std::printf("  first answer per connection: %s\n", describe(summarise(opened.answerMicros)).c_str());
  if (opened.failed || opened.closed || opened.descriptorsOut || opened.timedOut)
    std::printf("  %d connects failed, %d closed by the server before answering%s%s\n", opened.failed,
                opened.closed, opened.descriptorsOut ? ", the descriptor limit was reached" : "",
                opened.timedOut ? ", the phase timed out" : "");

  swarm.idle(after(1));  // welcome texts drained, the pool has registered everyone
  const int live = swarm.live();
  std::printf("held: %d connections open on our side\n", live);
  printStatus(target);
  if (target.pid > 0) {
    const uint64_t rssAfter = processResidentBytes(target.pid);
    std::printf(
        "  server resident memory: %s before, %s with the connections: %s per connection\n",
        bytesText(static_cast<double>(rssBefore)).c_str(), bytesText(static_cast<double>(rssAfter)).c_str(),
        live > 0 ? bytesText((static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / live).c_str()
                 : "-");
    const IdleCpu cpuHeld = idleCpu(swarm, target.pid, options.idleSeconds);
    std::printf("  server CPU while idle for %d s with no connections: %s\n", emptySeconds,
                cpuText(cpuEmpty).c_str());
    std::printf("  server CPU while idle for %d s with %d connections: %s\n", options.idleSeconds, live,
                cpuText(cpuHeld).c_str());
  } else {
    std::printf("  (no --pid: memory and CPU of the server not read)\n");
  }
  if (swarm.closedByServer() > 0 || swarm.protocolErrors() > 0)
    std::printf("  closed by the server: %d, bad frames: %d\n", swarm.closedByServer(),
                swarm.protocolErrors());
  return opened.answered > 0 ? 0 : 1;
}

int runRoundTrips(const LoadOptions& options, const Target& target) {
  ClientSwarm swarm(target.host, target.port, options.login);
  std::string error;
  if (!swarm.prepare(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  const uint8_t hash[16] = {0x6F, 0x6D, 0x62, 0x72, 0x69, 0x78, 0x2D, 0x6C,
                            0x6F, 0x61, 0x64, 0x2D, 0x72, 0x74, 0x74, 0x01};
  std::printf("rtt: sources request (0x19) for one published file, %d per active client, %s\n",
              options.requests, options.login ? "logged in" : "not logged in");
  std::printf("%8s %8s %9s %10s %10s %10s %10s %11s\n", "clients", "active", "answered", "median_ms",
              "p90_ms", "p99_ms", "max_ms", "requests/s");
  bool published = false;
  bool ok = true;
  std::vector<std::string> notes;
  for (int count : options.clients) {
    ClientSwarm::OpenReport opened = swarm.open(count, options.window, after(options.phaseSeconds));
    const int live = swarm.live();
    if (live < count)
      notes.push_back(std::to_string(count) + " clients: only " + std::to_string(live) + " connected (" +
                      std::to_string(opened.failed) + " failed, " + std::to_string(opened.closed) +
                      " closed" + (opened.descriptorsOut ? ", descriptor limit" : "") +
                      (opened.timedOut ? ", timed out" : "") + ")");
    if (live == 0) {
      ok = false;
      break;
    }
    if (!published && !(published = swarm.publish(hash, after(30)))) {
      std::fprintf(stderr, "ombrix-load: the published file's sources never came back\n");
      return 1;
    }
    const int active = options.active > 0 ? std::min(options.active, live) : live;
    ClientSwarm::RoundTripReport trips =
        swarm.roundTrips(active, options.requests, hash, after(options.phaseSeconds));
    DurationSummary s = summarise(trips.micros);
    std::printf("%8d %8d %9d %10.2f %10.2f %10.2f %10.2f %11.0f\n", live, active, trips.answered, s.medianMs,
                s.p90Ms, s.p99Ms, s.maxMs, trips.seconds > 0 ? trips.answered / trips.seconds : 0.0);
    std::fflush(stdout);
    if (trips.timedOut || trips.lost)
      notes.push_back(std::to_string(count) + " clients: " + std::to_string(trips.lost) + " requests lost" +
                      (trips.timedOut ? ", the phase timed out" : ""));
  }
  for (const std::string& note : notes) std::printf("  note: %s\n", note.c_str());
  printStatus(target);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions options;
  std::string error;
  if (!parseLoadOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "ombrix-load: %s\nRun 'ombrix-load --help' for its usage.\n", error.c_str());
    return 2;
  }
  if (options.run == LoadRun::kHelp) {
    printLoadHelp(stdout);
    return 0;
  }

  // Ctrl-C or SIGTERM ends the phase running; the server we started is still stopped.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  long softBefore = 0, soft = 0, hard = 0;
  raiseDescriptorLimit(softBefore, soft, hard);
  std::printf("descriptor limit of ombrix-load: soft %ld (was %ld), hard %ld\n", soft, softBefore, hard);
  int most = *std::max_element(options.clients.begin(), options.clients.end());
  if (soft > 0 && most > soft - kOwnDescriptors) {
    std::printf("  the limit allows at most %ld connections: counts above are cut\n", soft - kOwnDescriptors);
    for (int& c : options.clients) c = std::min<int>(c, static_cast<int>(soft - kOwnDescriptors));
    most = *std::max_element(options.clients.begin(), options.clients.end());
  }

  Target target;
  target.host = options.host;
  ServerLauncher launcher;
  if (options.port == 0) {
    LaunchSettings settings;
    settings.binary = options.server;
    settings.maxClients = most + 64;
    settings.threads = options.threads;
    if (!launcher.start(settings, 20000, error)) {
      std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
      return 1;
    }
    target.port = launcher.port();
    target.pid = launcher.pid();
    std::printf("server: %s started, pid %d, port %u, maxClients %d, threads %s\n", options.server.c_str(),
                static_cast<int>(target.pid), target.port, settings.maxClients,
                options.threads > 0 ? std::to_string(options.threads).c_str() : "default");
  } else {
    target.port = options.port;
    target.pid = options.pid;
    std::printf("server: running on port %u%s\n", target.port,
                target.pid > 0 ? (", pid " + std::to_string(target.pid)).c_str() : "");
  }
  if (target.pid > 0)
    std::printf("descriptor limit of the server: soft %ld\n", processDescriptorLimit(target.pid));

  int status = options.run == LoadRun::kIdle ? runIdle(options, target) : runRoundTrips(options, target);
  if (loadInterrupted()) {
    std::printf("interrupted\n");
    status = 1;
  }

  if (options.port == 0) {
    const int exit = launcher.stop();
    std::printf("server stopped, exit status %d%s\n", exit,
                exit == 1 ? "" : (", output kept in " + launcher.directory()).c_str());
  }
  return status;
}
