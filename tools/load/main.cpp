// ombrix-load: the load tool of the server. `idle` opens many client connections and
// reports how many the server holds, its accept rate, memory per connection and idle
// CPU; `rtt` measures the round trip of sources requests with 1, 100 and 10,000
// clients connected; `fill` publishes N records of the bench corpus and reports the
// rate and the memory per record; `churn` fills, then has rounds of clients join,
// publish and leave while a probe client measures searches and sources requests;
// `soak` churns for a given time and samples the server's resident size and open
// descriptors; `memory` measures the resident size given back after large departures;
// `client` times ombrix-client's ping and search.
// Loopback only; every phase is bounded in count and time.
// Exit status: 0 done, 1 the run failed (server not started or not answering), 2 bad
// arguments.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "server/records/meta_tag.h"
#include "tools/bench/bench_corpus.h"
#include "tools/load/client_command_run.h"
#include "tools/load/client_swarm.h"
#include "tools/load/federation_run.h"
#include "tools/load/index_swarm.h"
#include "tools/load/load_options.h"
#include "tools/load/load_stats.h"
#include "tools/load/measured_runs.h"
#include "tools/load/memory_run.h"
#include "tools/load/probe_thread.h"
#include "tools/load/process_probe.h"
#include "tools/load/server_launcher.h"
#include "tools/load/udp_throughput.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors the tool keeps besides its connections (epoll, the announced port,
// standard streams, the UDP status socket).
constexpr long kOwnDescriptors = 16;

// The server a run loads, filled in main from the launcher or from the options. A pid of 0 means
// the process is unknown: the runs then skip memory, CPU and descriptor readings and still do
// their network part.
struct Target {
  std::string host;
  uint16_t port = 0;
  pid_t pid = 0;
};

// Runs in signal context, so it must stay limited to async-signal-safe work; it just passes the
// request on. The soak loop and the end of main ask loadInterrupted() and wind down in normal
// code, which is how a started server still gets stopped.
void onSignal(int) { interruptLoad(); }

// Gives an absolute deadline counted from the moment of the call, so it has to be called right
// where a phase begins; a stored value would eat into the next phase's time. The steady clock
// keeps the bound unaffected by changes of the system time.
Clock::time_point after(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// CPU use of pid while the swarm sits idle for `seconds`, in percent of one core: the
// mean over the whole time, and the mean of each of up to 10 equal windows (the
// server may settle only a while after the connections came). -1 when the process
// cannot be read.
struct IdleCpu {
  double mean = -1;
  std::vector<double> windows;
};

// Drives the swarm while it waits, so its connections are still served during the measurement. A
// failed reading returns early with mean still -1, which cpuText reports as not readable whatever
// windows were gathered before; an unreadable process thus costs one window of waiting, not the
// full time.
IdleCpu idleCpu(ClientSwarm& swarm, pid_t pid, int seconds) {
  IdleCpu result;
  // Windows are at least a second long: 4 seconds give 4 windows of 1 s, 25 seconds give 10
  // windows of 2.5 s.
  const int windows = std::min(seconds, 10);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  uint64_t first = 0, last = 0;
  const bool readable = pid > 0 && processCpuTicks(pid, first);
  last = first;
  const auto start = Clock::now();
  for (int w = 1; w <= windows; ++w) {
    const auto windowStart = Clock::now();
    // Window ends are computed from the common start, not from the previous window, so a late
    // return shortens the next window instead of pushing the whole measurement back. With 25
    // seconds the ends fall at 2.5 s, 5 s, 7.5 s and so on.
    swarm.idle(start + std::chrono::milliseconds(static_cast<int64_t>(seconds) * 1000 * w / windows));
    uint64_t now = 0;
    if (!readable || !processCpuTicks(pid, now)) return result;
    const double elapsed = std::chrono::duration<double>(Clock::now() - windowStart).count();
    // Ticks divided by ticks per second are CPU seconds, and those over the real elapsed time are
    // the share of one core. At 100 ticks a second, 50 ticks in a 2.5 s window are 0.5 s of CPU,
    // or 20 %. Several busy threads can push the figure above 100.
    result.windows.push_back(elapsed > 0 ? 100.0 * static_cast<double>(now - last) / tick / elapsed : 0.0);
    last = now;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Taken from the first and last readings rather than by averaging the windows, so unequal window
  // lengths do not distort it.
  result.mean = elapsed > 0 ? 100.0 * static_cast<double>(last - first) / tick / elapsed : -1;
  return result;
}

// Tests the mean alone, because idleCpu sets it last: a negative mean marks a measurement that did
// not finish. The text is built piece by piece since the number of windows varies.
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

// Purely informational: an unanswered query is printed and does not change the run's exit status.
// The status query goes over UDP to the port four above the one clients connect to, so a server on
// port 5000 is asked on 5004.
void printStatus(const Target& target) {
  ServerStatus status;
  if (queryServerStatus(target.host, static_cast<uint16_t>(target.port + 4), status, 3000))
    std::printf("  server status (UDP): %u clients, %u files\n", status.clients, status.files);
  else
    std::printf("  server status (UDP): no answer\n");
  if (target.pid > 0) std::printf("  server open descriptors: %d\n", processOpenDescriptors(target.pid));
}

// Takes the baselines for memory and CPU before opening any connection, then opens, lets things
// settle, and reads both again. The order matters: a baseline read after open would already
// contain the cost that is to be measured.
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

  // Read after prepare but before the first connection, so the later difference is the cost of the
  // connections.
  const uint64_t rssBefore = target.pid > 0 ? processResidentBytes(target.pid) : 0;
  // The server alone, for comparison (at most 10 s: it has nothing to settle from).
  const int emptySeconds = std::min(options.idleSeconds, 10);
  IdleCpu cpuEmpty;
  if (target.pid > 0) cpuEmpty = idleCpu(swarm, target.pid, emptySeconds);

  ClientSwarm::OpenReport opened = swarm.open(count, options.window, after(options.phaseSeconds));
  std::printf("opened: %d answered by the server in %.2f s: accept rate %.0f connections/s\n",
              opened.answered, opened.seconds, opened.seconds > 0 ? opened.answered / opened.seconds : 0.0);
  // summarise sorts answerMicros in place, so the order in which the answers arrived is gone after
  // this line.
  std::printf("  first answer per connection: %s\n", describe(summarise(opened.answerMicros)).c_str());
  if (opened.failed || opened.closed || opened.descriptorsOut || opened.timedOut)
    std::printf("  %d connects failed, %d closed by the server before answering%s%s\n", opened.failed,
                opened.closed, opened.descriptorsOut ? ", the descriptor limit was reached" : "",
                opened.timedOut ? ", the phase timed out" : "");

  swarm.idle(after(1));  // welcome texts drained, the pool has registered everyone
  // Counted after the settling second, so connections the server closed in the meantime do not
  // dilute the memory per connection. This can be lower than opened.answered.
  const int live = swarm.live();
  std::printf("held: %d connections open on our side\n", live);
  printStatus(target);
  if (target.pid > 0) {
    const uint64_t rssAfter = processResidentBytes(target.pid);
    // The subtraction is done in double because the resident size may have shrunk, and an unsigned
    // difference would wrap to a huge number. For example, 40 MiB before and 60 MiB after with
    // 1000 connections give about 20.5 KiB each. With none left a dash replaces the division by
    // zero.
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
  // One answered connection is enough for success; failed connects, closes and a timeout are
  // reported above but leave the status at 0.
  return opened.answered > 0 ? 0 : 1;
}

// Uses one swarm for the whole list of counts, so connections and the published file carry over
// from one table row to the next. Each count is the total wanted, which is why live() is compared
// with it directly.
int runRoundTrips(const LoadOptions& options, const Target& target) {
  ClientSwarm swarm(target.host, target.port, options.login);
  std::string error;
  if (!swarm.prepare(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  // The key of the one file this run publishes and then asks for. publish and roundTrips must be
  // given the same bytes, otherwise the requests would be for a file that the swarm did not offer.
  const uint8_t hash[16] = {0x6F, 0x6D, 0x62, 0x72, 0x69, 0x78, 0x2D, 0x6C,
                            0x6F, 0x61, 0x64, 0x2D, 0x72, 0x74, 0x74, 0x01};
  std::printf("rtt: sources request (0x19) for one published file, %d per active client, %s\n",
              options.requests, options.login ? "logged in" : "not logged in");
  std::printf("%8s %8s %9s %10s %10s %10s %10s %11s\n", "clients", "active", "answered", "median_ms",
              "p90_ms", "p99_ms", "max_ms", "requests/s");
  bool published = false;
  bool ok = true;
  // Remarks are collected here and printed after the loop, which keeps the table rows together.
  std::vector<std::string> notes;
  for (int count : options.clients) {
    ClientSwarm::OpenReport opened = swarm.open(count, options.window, after(options.phaseSeconds));
    const int live = swarm.live();
    if (live < count)
      notes.push_back(std::to_string(count) + " clients: only " + std::to_string(live) + " connected (" +
                      std::to_string(opened.failed) + " failed, " + std::to_string(opened.closed) +
                      " closed" + (opened.descriptorsOut ? ", descriptor limit" : "") +
                      (opened.timedOut ? ", timed out" : "") + ")");
    // With no connection left there is nobody to publish or send, so the remaining counts are
    // skipped and the run fails. A count reached merely in part is noted and still measured.
    if (live == 0) {
      ok = false;
      break;
    }
    // The assignment sits behind the && so that publishing happens once, with the first count that
    // has live connections; later counts skip it. Without a published file whose sources come
    // back, the round trips would have nothing to time, hence the immediate failure.
    if (!published && !(published = swarm.publish(hash, after(30)))) {
      std::fprintf(stderr, "ombrix-load: the published file's sources never came back\n");
      return 1;
    }
    // 0 active clients in the options means everyone who is connected. Otherwise the number is
    // capped per count: 50 active with counts 1 and 1000 gives 1 and then 50, provided all
    // connected.
    const int active = options.active > 0 ? std::min(options.active, live) : live;
    ClientSwarm::RoundTripReport trips =
        swarm.roundTrips(active, options.requests, hash, after(options.phaseSeconds));
    DurationSummary s = summarise(trips.micros);
    std::printf("%8d %8d %9d %10.2f %10.2f %10.2f %10.2f %11.0f\n", live, active, trips.answered, s.medianMs,
                s.p90Ms, s.p99Ms, s.maxMs, trips.seconds > 0 ? trips.answered / trips.seconds : 0.0);
    // Shows a finished row at once when the output goes to a pipe or file, where stdout is
    // buffered in blocks and a large next count can take minutes.
    std::fflush(stdout);
    if (trips.timedOut || trips.lost)
      notes.push_back(std::to_string(count) + " clients: " + std::to_string(trips.lost) + " requests lost" +
                      (trips.timedOut ? ", the phase timed out" : ""));
  }
  for (const std::string& note : notes) std::printf("  note: %s\n", note.c_str());
  printStatus(target);
  return ok ? 0 : 1;
}

// ---- fill and churn ----

// User plus system CPU time of this process.
double ownCpuSeconds() {
  // RUSAGE_SELF covers every thread of the process, not just the caller. The value counts from the
  // start of the process, so callers take a difference of two readings. Zero initialisation makes
  // a failed call yield 0 rather than garbage.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns a string rather than printing, so the table can put either a number or a dash into the
// same text column.
std::string fixed3(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Leaves the unit out because the table headings carry it; 1572864 bytes become 1.5.
std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Logs the fillers in and fills options.records records; gives the server's file
// count to return to after churn (the count before plus the records) and the resident
// memory after the fill. False when the fill did not complete.
bool fillIndex(IndexSwarm& swarm, const LoadOptions& options, const Target& target, uint32_t& filledCount,
               uint64_t& rssFilled) {
  const int clients = options.clients.front();
  uint32_t baseClients = 0, baseFiles = 0;
  // The count before the fill is needed to know the target count, so a server that does not answer
  // its status query ends the run before anyone logs in.
  if (!swarm.status(baseClients, baseFiles, after(10))) {
    std::fprintf(stderr, "ombrix-load: the server did not answer its status query\n");
    return false;
  }
  std::printf(
      "fill: %d records of the bench corpus, %d per offer, from %d publishers (high IDs, window %d)\n",
      options.records, options.perOffer, clients, options.window);
  if (baseFiles > 0) std::printf("  the server held %u files before\n", baseFiles);

  IndexSwarm::LoginReport login = swarm.loginFillers(clients, after(options.phaseSeconds));
  std::printf("  logged in: %d of %d publishers in %.2f s, %d with their own address as a high ID\n",
              login.loggedIn, clients, login.seconds, login.highIds);
  if (login.failures.total() > 0 || login.timedOut)
    std::printf("  %s%s\n", login.failures.describe().c_str(), login.timedOut ? "; the phase timed out" : "");
  // Some logins may fail without ending the run: the fill goes on with the publishers that got in.
  // With none there is nobody to offer the records.
  if (login.loggedIn == 0) return false;

  // Read after the logins, so the memory per record does not include the cost of the publishers'
  // connections.
  const uint64_t rssBefore = target.pid > 0 ? processResidentBytes(target.pid) : 0;
  // Both the fill's goal and the level that drain waits for after each round of departures. A
  // server that held 500 files and gets 100000 records has to show 100500. The out parameter is
  // not set on the earlier failure returns.
  filledCount = baseFiles + static_cast<uint32_t>(options.records);
  const double ownCpuBefore = ownCpuSeconds();
  uint64_t serverTicksBefore = 0, serverTicksAfter = 0;
  const bool serverCpu = target.pid > 0 && processCpuTicks(target.pid, serverTicksBefore);
  // Offers the records numbered from 0 up to but not including options.records. Two independent
  // signs of completion come back: publishers seeing their last sources request answered, and the
  // status count reaching filledCount. A negative time in either marks it as not reached.
  IndexSwarm::FillReport fill =
      swarm.fill(0, static_cast<uint32_t>(options.records), filledCount, after(options.phaseSeconds));
  const double ownCpu = ownCpuSeconds() - ownCpuBefore;
  if (fill.confirmedSeconds >= 0)
    std::printf(
        "  %u offers from %d publishers, all taken (each one's last sources request answered) after %.3f s\n",
        fill.offers, fill.publishers, fill.confirmedSeconds);
  else
    std::printf("  %u offers from %d publishers, only %d of them saw their last sources request answered\n",
                fill.offers, fill.publishers, fill.confirmed);
  if (fill.countSeconds >= 0)
    std::printf("  file count %u reached after %.3f s (status read every 20 ms): %.0f records/s\n",
                filledCount, fill.countSeconds,
                fill.countSeconds > 0 ? options.records / fill.countSeconds : 0.0);
  else
    std::printf("  file count %u not reached: the server held %u when the fill ended%s\n", filledCount,
                fill.filesSeen, fill.timedOut ? " (the phase timed out)" : "");
  if (fill.failures.total() > 0) std::printf("  publishers: %s\n", fill.failures.describe().c_str());
  if (serverCpu && processCpuTicks(target.pid, serverTicksAfter))
    std::printf("  CPU during the fill: server %.2f s, ombrix-load %.2f s\n",
                static_cast<double>(serverTicksAfter - serverTicksBefore) /
                    static_cast<double>(::sysconf(_SC_CLK_TCK)),
                ownCpu);
  else
    std::printf("  CPU during the fill: ombrix-load %.2f s\n", ownCpu);
  // Also the baseline for churn, which prints each round's memory as a change against it; 0 when
  // there is no pid, and the callers test the pid before showing it.
  rssFilled = target.pid > 0 ? processResidentBytes(target.pid) : 0;
  if (target.pid > 0)
    std::printf(
        "  server resident memory: %s before the offers (publishers logged in), %s after: %s per record\n",
        bytesText(static_cast<double>(rssBefore)).c_str(), bytesText(static_cast<double>(rssFilled)).c_str(),
        bytesText((static_cast<double>(rssFilled) - static_cast<double>(rssBefore)) / options.records)
            .c_str());
  else
    std::printf("  (no --pid: the server's memory not read)\n");
  std::fflush(stdout);
  // Both signs are required: the count shows that the index holds the expected number of files,
  // the answered requests that the publishers' offers were processed. Churn relies on this,
  // because its drains wait for exactly filledCount.
  return fill.countSeconds >= 0 && fill.confirmedSeconds >= 0;
}

// Makes the swarm ready to connect to the target; false, after saying why, when it cannot be.
bool prepareIndexSwarm(IndexSwarm& swarm) {
  std::string error;
  if (swarm.prepare(error)) return true;
  std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
  return false;
}

int runFill(const LoadOptions& options, const Target& target) {
  IndexSwarm swarm(target.host, target.port, options.window, static_cast<uint32_t>(options.perOffer));
  if (!prepareIndexSwarm(swarm)) return 1;
  uint32_t filledCount = 0;
  uint64_t rssFilled = 0;
  const bool ok = fillIndex(swarm, options, target, filledCount, rssFilled);
  printStatus(target);
  return ok ? 0 : 1;
}

// One churn round as the final table needs it. The probe's timings are kept both merged and by
// request kind; the merged summary has to be computed from the raw samples, since percentiles of
// two groups cannot be combined afterwards.
struct RoundRow {
  int round = 0;
  IndexSwarm::ChurnReport churn;
  IndexSwarm::DrainReport drain;
  DurationSummary all, search, sources;
  int lost = 0;
  uint32_t fewestResults = 0, mostResults = 0;
  uint64_t rss = 0;
};

// Builds the merged list first and then summarises each group, which sorts the vectors of samples
// in place; the caller must not count on their order afterwards. Works on empty groups too, whose
// summaries have a count of 0.
void summariseProbe(IndexSwarm::ProbeSamples& samples, RoundRow& row) {
  std::vector<double> all = samples.searchMicros;
  all.insert(all.end(), samples.sourcesMicros.begin(), samples.sourcesMicros.end());
  row.all = summarise(all);
  row.search = summarise(samples.searchMicros);
  row.sources = summarise(samples.sourcesMicros);
  row.lost += samples.lost;
  // Without a search there is no smallest result count, so 0 is shown instead of whatever the
  // field held at the start.
  row.fewestResults = samples.searchMicros.empty() ? 0 : samples.fewestResults;
  row.mostResults = samples.mostResults;
}

// The line the churn run is judged by: clients a second through the whole cycle over all
// rounds, the probe's worst round p99, and the requests lost.
void printChurnTotals(const std::vector<RoundRow>& rows) {
  int completed = 0, lost = 0;
  double seconds = 0, worstP99 = 0;
  for (const RoundRow& row : rows) {
    completed += row.churn.completed;
    seconds += row.churn.seconds;
    lost += row.lost;
    worstP99 = std::max(worstP99, row.all.p99Ms);
  }
  std::printf(
      "churn in all: %d clients through join, publish and leave at %.1f clients/s; probe p99 %.2f ms "
      "(worst round); %d requests lost\n",
      completed, seconds > 0 ? completed / seconds : 0.0, worstP99, lost);
}

// The start of churn and soak: the swarm prepared, the index filled, the probe client
// searching for the corpus' most common word on its own thread. False (said) when a
// step failed.
bool fillAndProbe(IndexSwarm& swarm, ProbeThread& probe, const LoadOptions& options, const Target& target,
                  uint32_t& filledCount, uint64_t& rssFilled) {
  if (!prepareIndexSwarm(swarm)) return false;
  if (!fillIndex(swarm, options, target, filledCount, rssFilled)) {
    // Shows what the server ended up holding, which helps to tell a partial fill from a server
    // that stopped answering.
    printStatus(target);
    return false;
  }
  swarm.setSearchWord(bench::vocabularyWord(0));
  std::string error;
  // Started after the fill has completed, because the probe asks for sources of records in the
  // range 0 to options.records - 1, and these have to be in the index for an answer to mean
  // anything. The same word as the swarm's is searched.
  if (!probe.start(0, static_cast<uint32_t>(options.records), bench::vocabularyWord(0), after(30), error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Fills once, then repeats a fixed order per round: churn, drain, memory reading, probe samples.
// The fillers stay connected throughout, so the file count has a stable level to return to. The
// first round that fails or loses a probe request ends the loop.
int runChurn(const LoadOptions& options, const Target& target) {
  IndexSwarm swarm(target.host, target.port, options.window, static_cast<uint32_t>(options.perOffer));
  ProbeThread probe(target.host, target.port);
  uint32_t filledCount = 0;
  uint64_t rssFilled = 0;
  if (!fillAndProbe(swarm, probe, options, target, filledCount, rssFilled)) return 1;
  const std::string& word = bench::vocabularyWord(0);
  std::printf(
      "churn: %d rounds of %d clients (high IDs, window %d), %d files each, records from %d on; probe (low "
      "ID): "
      "search '%s' (0x16) and sources of a filled file (0x19) in turn\n",
      options.rounds, options.roundClients, options.window, options.files, options.records, word.c_str());
  std::fflush(stdout);

  std::vector<RoundRow> rows;
  bool ok = true;
  // The fill used the numbers below options.records, so the rounds start there and their files are
  // new to the index.
  uint32_t next = static_cast<uint32_t>(options.records);
  for (int round = 1; round <= options.rounds && ok; ++round) {
    RoundRow row;
    row.round = round;
    row.churn = swarm.churn(options.roundClients, next, static_cast<uint32_t>(options.files),
                            after(options.phaseSeconds));
    // Moves on by the full round even if some clients failed, so no number is used twice. With
    // 1000000 records and rounds of 100 clients with 100 files, round 1 starts at 1000000 and
    // round 2 at 1010000.
    next += static_cast<uint32_t>(options.roundClients) * static_cast<uint32_t>(options.files);
    // Waits until the leavers' files are gone. Reading the memory or starting the next round
    // earlier would count files that are still being removed.
    row.drain = swarm.drain(filledCount, after(options.phaseSeconds));
    row.rss = target.pid > 0 ? processResidentBytes(target.pid) : 0;
    IndexSwarm::ProbeSamples samples = probe.take();
    // Read before the stop below, so that ending the probe on purpose cannot be mistaken for a
    // connection the server closed.
    const bool probeLost = !probe.alive();
    // Failures that make further rounds pointless. A lost filler matters because its files leave
    // with it, and the count could then no longer come back to filledCount. Low IDs are reported
    // but do not count as a failure.
    const bool failed = row.churn.timedOut || row.churn.failures.total() > 0 || row.drain.timedOut ||
                        probeLost || swarm.fillersLost() > 0;
    if (round == options.rounds || failed) {
      // The last request's answer belongs to this round; one that never comes is lost.
      probe.stop(after(options.phaseSeconds));
      IndexSwarm::ProbeSamples last = probe.take();
      samples.searchMicros.insert(samples.searchMicros.end(), last.searchMicros.begin(),
                                  last.searchMicros.end());
      samples.sourcesMicros.insert(samples.sourcesMicros.end(), last.sourcesMicros.begin(),
                                   last.sourcesMicros.end());
      samples.lost += last.lost;
      samples.fewestResults = std::min(samples.fewestResults, last.fewestResults);
      samples.mostResults = std::max(samples.mostResults, last.mostResults);
    }
    summariseProbe(samples, row);
    const IndexSwarm::ChurnReport& c = row.churn;
    std::printf("round %d: %d of %d clients joined, published %d files and left in %.2f s: %.1f clients/s",
                round, c.completed, options.roundClients, options.files, c.seconds,
                c.seconds > 0 ? c.completed / c.seconds : 0.0);
    // The temporary strings behind c_str() live until the end of the full expression, so the
    // pointers stay valid during this printf; moving one into a variable of pointer type before
    // the call would leave it dangling.
    std::printf(
        " (%s; %d with a low ID%s%s)\n", c.failures.describe().c_str(), c.lowIds,
        c.started < options.roundClients ? ("; " + std::to_string(c.started) + " started").c_str() : "",
        c.timedOut ? "; the phase timed out" : "");
    if (row.drain.timedOut)
      std::printf("  file count not back at %u: %u when the wait ended (the phase timed out)\n", filledCount,
                  row.drain.files);
    else
      std::printf("  file count back at %u %.3f s after the last client left; server %u clients\n",
                  filledCount, row.drain.seconds, row.drain.clients);
    if (target.pid > 0)
      std::printf("  server resident memory %s (%+.1f MiB since the fill)\n",
                  bytesText(static_cast<double>(row.rss)).c_str(),
                  (static_cast<double>(row.rss) - static_cast<double>(rssFilled)) / (1024.0 * 1024.0));
    std::printf("  probe: %zu round trips, %s; lost %d\n", row.all.count, describe(row.all).c_str(),
                row.lost);
    std::printf("    search (%u-%u results each): %s\n", row.fewestResults, row.mostResults,
                describe(row.search).c_str());
    std::printf("    sources: %s\n", describe(row.sources).c_str());
    std::fflush(stdout);
    rows.push_back(row);
    if (probeLost) std::printf("  the probe's connection was closed\n");
    if (swarm.fillersLost() > 0)
      std::printf("  %d filling publishers were closed: their files left the index\n", swarm.fillersLost());
    // A lost probe request fails the run even when the round itself went well. The row has been
    // stored by now, so the failing round still appears in the table.
    if (failed || row.lost > 0) ok = false;
  }
  if (!ok && static_cast<int>(rows.size()) < options.rounds)
    std::printf("the rounds stopped after round %zu\n", rows.size());

  std::printf("\n%5s %7s %8s %9s %8s %8s %9s %8s %8s %8s %5s %8s\n", "round", "clients", "cycle_s",
              "clients/s", "drain_s", "probes", "median_ms", "p90_ms", "p99_ms", "max_ms", "lost", "rss_MiB");
  // The memory after the fill opens the table as the level to compare the rounds with; the other
  // columns do not apply to it.
  if (target.pid > 0)
    std::printf("%5s %7s %8s %9s %8s %8s %9s %8s %8s %8s %5s %8s\n", "fill", "-", "-", "-", "-", "-", "-",
                "-", "-", "-", "-", mib(rssFilled).c_str());
  for (const RoundRow& row : rows)
    std::printf(
        "%5d %7d %8.2f %9.1f %8s %8zu %9.2f %8.2f %8.2f %8.2f %5d %8s\n", row.round, row.churn.completed,
        row.churn.seconds, row.churn.seconds > 0 ? row.churn.completed / row.churn.seconds : 0.0,
        row.drain.timedOut ? "-" : fixed3(row.drain.seconds).c_str(), row.all.count, row.all.medianMs,
        row.all.p90Ms, row.all.p99Ms, row.all.maxMs, row.lost, target.pid > 0 ? mib(row.rss).c_str() : "-");
  printChurnTotals(rows);
  printStatus(target);
  return ok ? 0 : 1;
}

// One line of the soak's table. An unread process leaves rss at 0, printed as a dash, and
// descriptors at -1, printed as it is. The probe summary and lost cover the time since the
// previous sample, while leavers is a running total.
struct SoakSample {
  int seconds = 0;
  uint64_t rss = 0;
  int descriptors = -1;
  uint32_t clients = 0, files = 0;
  long long leavers = 0;  // clients that joined, published, searched and left so far
  DurationSummary probe;
  int lost = 0;
};

void printSoakSample(const SoakSample& s) {
  std::printf("%7d %9s %6d %8u %8u %9lld %9.2f %8.2f %5d\n", s.seconds, s.rss > 0 ? mib(s.rss).c_str() : "-",
              s.descriptors, s.clients, s.files, s.leavers, s.probe.medianMs, s.probe.p99Ms, s.lost);
  std::fflush(stdout);
}

// Repeats churn and drain like runChurn, but is bounded by time, and samples between rounds rather
// than after each one. A lost probe request does not stop the soak; it only turns the exit status
// to 1 at the end.
int runSoak(const LoadOptions& options, const Target& target) {
  IndexSwarm swarm(target.host, target.port, options.window, static_cast<uint32_t>(options.perOffer));
  ProbeThread probe(target.host, target.port);
  uint32_t filledCount = 0;
  uint64_t rssFilled = 0;
  if (!fillAndProbe(swarm, probe, options, target, filledCount, rssFilled)) return 1;
  const std::string& word = bench::vocabularyWord(0);
  swarm.setLeaversSearch(true);
  std::printf(
      "soak: %d s of rounds of %d clients (high IDs, window %d) that log in, publish %d files, search '%s' "
      "and "
      "leave; the probe searches and asks for sources throughout; a sample every %d s\n",
      options.soakSeconds, options.roundClients, options.window, options.files, word.c_str(),
      options.sampleSeconds);
  std::printf("%7s %9s %6s %8s %8s %9s %9s %8s %5s\n", "seconds", "rss_MiB", "fds", "clients", "files",
              "leavers", "median_ms", "p99_ms", "lost");
  std::fflush(stdout);

  std::vector<SoakSample> samples;
  long long leavers = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.soakSeconds);
  // Starting at the beginning makes the first pass of the loop take a sample before any client has
  // come, so the table opens with the state after the fill.
  auto nextSample = start;
  const uint32_t first = static_cast<uint32_t>(options.records);
  const uint32_t perRound =
      static_cast<uint32_t>(options.roundClients) * static_cast<uint32_t>(options.files);
  uint32_t next = first;
  bool ok = true;
  // Captures by reference, so each call sees the current number of leavers. It runs between
  // rounds, when the swarm is not in the middle of a churn or drain, and takes the probe's samples
  // gathered since the last call.
  auto sample = [&]() {
    SoakSample s;
    s.seconds =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
    if (target.pid > 0) {
      s.rss = processResidentBytes(target.pid);
      s.descriptors = processOpenDescriptors(target.pid);
    }
    // The result is ignored on purpose of the flow: an unanswered status query does not end the
    // soak.
    swarm.status(s.clients, s.files, after(10));
    s.leavers = leavers;
    IndexSwarm::ProbeSamples taken = probe.take();
    std::vector<double> all = taken.searchMicros;
    all.insert(all.end(), taken.sourcesMicros.begin(), taken.sourcesMicros.end());
    s.probe = summarise(all);
    s.lost = taken.lost;
    printSoakSample(s);
    samples.push_back(s);
  };
  // Bounded by the soak's time (and each phase by its own).
  while (ok && !loadInterrupted() && Clock::now() < end) {
    // At most one sample is taken per round, on a fixed grid. With an interval of 30 s and rounds
    // of 45 s, samples fall at about 0, 45 and 90 s; a schedule that has fallen behind catches up
    // by one interval per round.
    if (Clock::now() >= nextSample) {
      sample();
      nextSample += std::chrono::seconds(options.sampleSeconds);
    }
    IndexSwarm::ChurnReport churn = swarm.churn(
        options.roundClients, next, static_cast<uint32_t>(options.files), after(options.phaseSeconds));
    leavers += churn.completed;
    IndexSwarm::DrainReport drain = swarm.drain(filledCount, after(options.phaseSeconds));
    // Ends the soak at the first failed round. That also protects the reuse of record numbers
    // below, which is valid only after a drain has seen the earlier leavers' files go.
    if (churn.timedOut || churn.failures.total() > 0 || drain.timedOut || !probe.alive() ||
        swarm.fillersLost() > 0) {
      std::printf("  round failed: %s%s%s%s\n", churn.failures.describe().c_str(),
                  churn.timedOut ? "; the round timed out" : "",
                  drain.timedOut ? "; the files did not leave" : "",
                  probe.alive() ? "" : "; the probe was closed");
      ok = false;
    }
    // Leavers' records are gone: their numbers can be used again.
    next += perRound;
    // Starts over when the next round would pass the limit, going back to the first number after
    // the filled records, which are still in the index. The sum is widened to 64 bits so that it
    // cannot wrap before the comparison.
    if (static_cast<long long>(next) + perRound > kMaxRecordNumber) next = first;
  }
  // Records the end state, whether the time ran out, a round failed or the user interrupted, so
  // there is at least one sample.
  sample();
  probe.stop(after(options.phaseSeconds));

  // Flat after warm-up: the spread of the samples after the first tenth of the time.
  uint64_t low = UINT64_MAX, high = 0;
  int fewest = INT32_MAX, most = -1, lost = 0;
  for (const SoakSample& s : samples) {
    lost += s.lost;
    // Compares in integers: for a soak of 600 s, samples taken before second 60 are left out of
    // the spread. Their lost requests were already added above, so the total covers the warm-up as
    // well.
    if (s.seconds * 10 < options.soakSeconds) continue;
    low = std::min(low, s.rss);
    high = std::max(high, s.rss);
    fewest = std::min(fewest, s.descriptors);
    most = std::max(most, s.descriptors);
  }
  std::printf("%lld clients came and went in %d samples; probe requests lost: %d\n", leavers,
              static_cast<int>(samples.size()), lost);
  // high stays 0 when no sample came after the warm-up, as after an early interrupt, or when the
  // memory could not be read. Skipping the line then also keeps the starting values of low and
  // fewest from being printed.
  if (high > 0 && target.pid > 0)
    std::printf(
        "after warm-up (the first tenth): resident %s to %s MiB (%+.1f %%), descriptors %d to %d\n",
        mib(low).c_str(), mib(high).c_str(),
        low > 0 ? 100.0 * (static_cast<double>(high) - static_cast<double>(low)) / static_cast<double>(low)
                : 0.0,
        fewest, most);
  printStatus(target);
  // Reads as (ok && lost == 0) ? 0 : 1, so one lost probe request in the whole soak is enough to
  // fail it.
  return ok && lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Records with 64-bit sizes (files of 4 GiB and more) are among those the tool sends.
  fillTagTable();
  setLargeFileTags(true);
  // The federation run starts servers of its own and has options of its own.
  if (argc > 1 && std::strcmp(argv[1], "federation") == 0) return runFederation(argc, argv);
  // The UDP throughput run has options of its own (udp_throughput.h).
  if (argc > 1 && std::string(argv[1]) == "udp") return runUdpThroughput(argc - 1, argv + 1);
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
  // The zeroed flags leave SA_RESTART off, so a blocking system call can return with EINTR when
  // the signal arrives instead of resuming its wait. Installed before the server is launched, so
  // an interrupt during start-up is also noted.
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  long softBefore = 0, soft = 0, hard = 0;
  raiseDescriptorLimit(softBefore, soft, hard);
  std::printf("descriptor limit of ombrix-load: soft %ld (was %ld), hard %ld\n", soft, softBefore, hard);
  const bool indexRun =
      options.run == LoadRun::kFill || options.run == LoadRun::kChurn || options.run == LoadRun::kSoak;
  // The list must hold at least one count here, since the end iterator cannot be dereferenced.
  // From here on most grows into the number of clients the server has to admit.
  int most = *std::max_element(options.clients.begin(), options.clients.end());
  if (indexRun) {
    // The fillers, the probe and a round's clients, and the listeners of those
    // waiting for their ID.
    const long need = static_cast<long>(most) + options.roundClients + 1 + options.window + kOwnDescriptors;
    if (soft > 0 && need > soft) {
      std::fprintf(stderr, "ombrix-load: the run needs %ld descriptors, the limit is %ld\n", need, soft);
      return 1;
    }
    // Leavers the server has not destroyed yet still count as its clients.
    most += 2 * options.roundClients + 1;
  } else if (soft > 0 && most > soft - kOwnDescriptors) {
    std::printf("  the limit allows at most %ld connections: counts above are cut\n", soft - kOwnDescriptors);
    // Changes the counts in the options themselves, which the run reads later. With a soft limit
    // of 1024, the counts 1, 100 and 10000 become 1, 100 and 1008. most is then taken again from
    // the cut list.
    for (int& c : options.clients) c = std::min<int>(c, static_cast<int>(soft - kOwnDescriptors));
    most = *std::max_element(options.clients.begin(), options.clients.end());
  }

  if (options.run == LoadRun::kMeasured) most += options.measure.hanging + 2;  // hanging logins, leaver
  Target target;
  target.host = options.host;
  // Declared outside the branch because it has to outlive the run: the server it starts is stopped
  // through it at the end of main.
  ServerLauncher launcher;
  if (options.port == 0) {
    LaunchSettings settings;
    settings.binary = options.server;
    // The margin comes on top of what was worked out above. An index run with 100 fillers and 50
    // clients a round has most at 201 by now, so the server is started for 265 clients.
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

  // Failure is the default, so a run kind without a case that sets the status cannot end as a
  // success.
  int status = 1;
  switch (options.run) {
    case LoadRun::kIdle:
      status = runIdle(options, target);
      break;
    case LoadRun::kRoundTrip:
      status = runRoundTrips(options, target);
      break;
    case LoadRun::kFill:
      status = runFill(options, target);
      break;
    case LoadRun::kChurn:
      status = runChurn(options, target);
      break;
    case LoadRun::kMeasured:
      status = runMeasured(options, target.host, target.port, target.pid);
      break;
    case LoadRun::kSoak:
      status = runSoak(options, target);
      break;
    case LoadRun::kMemory:
      status = runMemory(options, target.host, target.port, target.pid);
      break;
    case LoadRun::kClient:
      status = runClientCommands(options, target.host, target.port);
      break;
    // Not reached, as help has returned above; listed so that the switch names every LoadRun
    // value.
    case LoadRun::kHelp:
      break;
  }
  // An interrupted run counts as failed even if its function returned 0, since its figures cover
  // just a part of what was asked for.
  if (loadInterrupted()) {
    std::printf("interrupted\n");
    status = 1;
  }

  // Reached after a failed or interrupted run too, because the run functions return a status
  // instead of exiting. A server that was already running is left alone.
  if (options.port == 0) {
    const int exit = launcher.stop();
    std::printf("server stopped, exit status %d%s\n", exit,
                exit == 1 ? "" : (", output kept in " + launcher.directory()).c_str());
  }
  return status;
}
