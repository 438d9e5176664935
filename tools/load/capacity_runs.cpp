// The measured runs about capacity: many idle logged-in connections held (hold), and
// logins whose reachability test never completes beside a probe client (hanging). Each
// loads every side of the setup in turn and prints one table.
#include <unistd.h>

#include <cstdio>

#include "tools/load/hanging_listener.h"
#include "tools/load/process_probe.h"
#include "tools/load/run_support.h"

namespace load {

namespace {

using Clock = ClientLoop::Clock;

Clock::time_point secondsFromNow(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// CPU of pid over the engine's idle time, in percent of one core; -1 when unreadable.
double idleCpuPercent(LoadEngine& engine, pid_t pid, int seconds) {
  // Both readings bracket the idle period, so a failed first read returns before any idling, and a
  // failed second one discards the period. Callers take any negative result as "no figure".
  uint64_t before = 0, after = 0;
  if (pid <= 0 || !processCpuTicks(pid, before)) return -1;
  const auto start = Clock::now();
  engine.idle(start + std::chrono::seconds(seconds));
  // The real elapsed time is the divisor, not the seconds asked for, since the idle call may end a
  // little off its deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (!processCpuTicks(pid, after) || elapsed <= 0) return -1;
  // Ticks divided by ticks per second give CPU seconds, then elapsed time turns them into a share:
  // 50 ticks at 100 per second over 10 s are 0.5 s of CPU, so 5 %.
  return 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed;
}

}  // namespace

// Takes only the first entry of the clients option, which must therefore not be empty. Gives 1
// when an engine cannot be prepared (no table is printed then) or when some side held fewer
// connections than asked.
int runHold(RunSetup& setup) {
  const int clients = setup.options.clients.front();
  const int idleSeconds = setup.options.idleSeconds;
  std::printf(
      "hold: %d logged-in connections opened (at most %d waiting for their ID at a time) from %d threads, "
      "then idle for %d s\n",
      clients, setup.options.window, setup.threads, idleSeconds);
  ResultTable table({"target", "held", "accepted/s", "login answer p50", "login answer p99",
                     "memory per connection", "CPU while idle (% of a core)", "descriptors"});
  int status = 0;
  for (const Side& side : setup.sides) {
    // The baseline must be read before the engine opens anything, as the memory per connection is
    // the growth from here.
    const uint64_t rssBefore = side.pid > 0 ? processStatmResidentBytes(side.pid) : 0;
    LoadEngine engine(side.target, setup.threads, setup.options.window);
    std::string error;
    if (!engine.prepare(error)) {
      std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
      return 1;
    }
    OpenResult opened = engine.open(clients, 0, loginPlan(side.target.echo, setup.announcedPort),
                                    secondsFromNow(setup.options.phaseSeconds));
    // Runs from the first connect to the last answer, so preparing the engine does not lower the
    // accepted/s figure.
    const double openSeconds = static_cast<double>(opened.lastAnswerNs - opened.firstConnectNs) / 1e9;
    std::printf("  %s: %d answered in %.2f s (%d failed, %d closed%s%s)\n", side.label.c_str(),
                opened.answered, openSeconds, opened.failed, opened.closed,
                opened.descriptorsOut ? ", descriptor limit" : "", opened.timedOut ? ", timed out" : "");
    engine.idle(secondsFromNow(1));  // welcome texts read
    int held = engine.live();
    ServerStatus reported;
    // The status port is the TCP port plus 4. The stored port is in network byte order, so it is
    // converted before the addition: 4661 gives 4665. When the query fails, the engine's own count
    // stands.
    if (!side.target.echo &&
        queryServerStatus(setup.options.host, static_cast<uint16_t>(ntohs(side.target.address.sin_port) + 4),
                          reported, 3000)) {
      std::printf("  %s: its status (UDP) says %u clients\n", side.label.c_str(), reported.clients);
      // A connection counts as held only as far as both ends agree: 1000 live here and 990
      // reported give 990.
      held = std::min<int>(held, static_cast<int>(reported.clients));
    }
    // Memory and descriptors are read while the connections are still open, before the idle
    // measurement.
    const uint64_t rssAfter = side.pid > 0 ? processStatmResidentBytes(side.pid) : 0;
    const int descriptors = side.pid > 0 ? processOpenDescriptors(side.pid) : -1;
    const double cpu = idleCpuPercent(engine, side.pid, idleSeconds);
    DurationSummary answers = summarise(opened.answerMicros);
    // Converted before subtracting, because unsigned values would wrap if the process had shrunk.
    // Growth of 200,000,000 bytes over 10,000 held connections gives 20,000 B each.
    const double perConnection =
        held > 0 ? (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / held : 0.0;
    table.addRow(side.label,
                 {countCell(held), countCell(perSecond(opened.answered, openSeconds)),
                  durationCell(answers.medianMs * 1000), durationCell(answers.p99Ms * 1000),
                  side.pid > 0 ? ResultTable::number(perConnection, "%.0f B") : ResultTable::text("-"),
                  cpu >= 0 ? ResultTable::number(cpu, "%.2f %%") : ResultTable::text("-"),
                  descriptors >= 0 ? countCell(descriptors) : ResultTable::text("-")});
    // A shortfall marks the run as failed, but the remaining sides are still measured and the
    // table still printed.
    if (held < clients) status = 1;
    engine.closeAll();
  }
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  return status;
}

// Measures how a probe client's source requests fare while many logins wait on a test that cannot
// finish. Only setup failures give 1; slow or unanswered requests show up in the table alone.
int runHanging(RunSetup& setup) {
  const int hanging = setup.options.measure.hanging;
  const int seconds = setup.options.measure.seconds;
  const int rate = setup.options.measure.probeRate;
  // One listener serves all sides and has to stay open through the loop, since every hanging login
  // announces its port.
  HangingListener listener;
  std::string error;
  if (!listener.open(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "hanging: %d logins announcing port %u, whose listener never accepts, while a probe client sends "
      "%d sources requests a second for %d s\n",
      hanging, listener.port(), rate, seconds);
  ResultTable table({"target", "hanging logins", "probe requests", "p50", "p99", "max", "unanswered"});
  for (const Side& side : setup.sides) {
    LoadEngine probe(side.target, 1, 1);
    // The probe is logged in and has published before the hanging logins start, so its own setup
    // is not delayed by them.
    if (!openAndPublish(setup, side, probe, 1)) return 1;
    // The hanging logins: each from an address of its own, so each gets its own test;
    // nothing waits for their answers.
    std::atomic<int> inflight{0};
    ClientLoop hangers(side.target, inflight, hanging);
    if (!hangers.prepare(error)) {
      std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
      return 1;
    }
    HelloPlan login = loginPlan(side.target.echo, listener.port());
    login.ownAddress = true;
    login.awaitAnswer = false;
    hangers.open(hanging, 1, login, secondsFromNow(30));
    // Counted right after opening, so the table shows the logins that were really there, which may
    // be fewer than asked for.
    const int sentLogins = hangers.live();
    const auto until = secondsFromNow(seconds);
    // The callback keeps the hanging connections serviced until the same deadline as the probe's
    // sending, so the load lasts as long as the measurement. The later bound leaves a second past
    // that deadline.
    TrafficResult t = probe.openLoop(rate, 1, sourcesPlan(side.target.echo, setup.hash), until,
                                     until + std::chrono::seconds(1), [&] { hangers.idle(until); });
    // The current time is what gives unanswered requests their age, so it is taken straight after
    // the run: one sent 3 s earlier counts as 3,000,000 microseconds.
    std::vector<double> micros = latencies(t, nowNs());
    const DurationSummary s = summarise(micros);
    table.addRow(side.label, {givenCell(sentLogins), givenCell(static_cast<double>(t.sent)),
                              durationCell(s.medianMs * 1000), durationCell(s.p99Ms * 1000),
                              durationCell(s.maxMs * 1000), countCell(static_cast<double>(t.unanswered))});
    hangers.closeAll();
  }
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  std::printf("  (unanswered requests count in the percentiles with their age at the end of the run)\n");
  return 0;
}

}  // namespace load
