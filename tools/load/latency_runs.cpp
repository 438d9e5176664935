// The measured runs about latency: one client's round trip (single), many clients in a
// closed loop (closed), a steady rate in an open loop (open), and a client leaving with
// its files while others are active (departure). Each loads every side of the setup in
// turn and prints one table.
#include <cstdio>
#include <memory>

#include "tools/load/run_support.h"

namespace load {

namespace {

using Clock = ClientLoop::Clock;

// Answers still outstanding after the sending ends are awaited this long.
constexpr auto kDrain = std::chrono::seconds(10);

// Reads the clock anew on each call, so two calls in one expression give moments slightly apart;
// where one fixed moment is needed the result is kept in a variable, as in runOpen.
Clock::time_point secondsFromNow(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Measures from the first to the last recorded moment, not the seconds asked for. When last is not
// after first, as in a run without traffic, the result is 0. With firstNs 2000000000 and lastNs
// 12000000000 it is 10.0.
double spanSeconds(const TrafficResult& t) {
  return t.lastNs > t.firstNs ? static_cast<double>(t.lastNs - t.firstNs) / 1e9 : 0.0;
}

}  // namespace

// A side that cannot be opened ends the run with 1 before any table is printed, so rows already
// measured for an earlier side are dropped too.
int runSingle(RunSetup& setup) {
  const int seconds = setup.options.measure.seconds;
  std::printf("single: one client, sources requests (0x19) one after the other for %d s\n", seconds);
  ResultTable table({"target", "requests", "median", "p90", "p99", "max", "unanswered"});
  for (const Side& side : setup.sides) {
    // The engine lives for one iteration, so the sides are loaded one after the other, never
    // together.
    LoadEngine engine(side.target, 1, setup.options.window);
    if (!openAndPublish(setup, side, engine, 1)) return 1;
    TrafficResult t = engine.closedLoop(1, sourcesPlan(side.target.echo, setup.hash), secondsFromNow(seconds),
                                        secondsFromNow(seconds) + kDrain);
    std::vector<double> micros = latencies(t, nowNs());
    const DurationSummary s = summarise(micros);
    // durationCell takes microseconds while the summary holds milliseconds, hence the factor 1000:
    // a median of 0.25 ms is passed as 250.
    table.addRow(side.label,
                 {givenCell(static_cast<double>(t.samples.size())), durationCell(s.medianMs * 1000),
                  durationCell(s.p90Ms * 1000), durationCell(s.p99Ms * 1000), durationCell(s.maxMs * 1000),
                  countCell(static_cast<double>(t.unanswered))});
  }
  // The ratio compares the first two sides, so it needs at least two.
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  return 0;
}

int runClosed(RunSetup& setup) {
  const int clients = setup.options.clients.front();
  const int seconds = setup.options.measure.seconds;
  std::printf(
      "closed: %d clients all active, each sending its next sources request when its answer came, "
      "for %d s, from %d threads\n",
      clients, seconds, setup.threads);
  ResultTable table({"target", "clients", "requests/s", "mean (clients / rate)", "p50", "p90", "p99", "p999",
                     "max", "unanswered", "target CPU", "tool CPU"});
  for (const Side& side : setup.sides) {
    LoadEngine engine(side.target, setup.threads, setup.options.window);
    if (!openAndPublish(setup, side, engine, clients)) return 1;
    // Made after openAndPublish, so the work of connecting and publishing is over before the meter
    // exists.
    CpuMeter cpu(side.pid);
    TrafficResult t = engine.closedLoop(clients, sourcesPlan(side.target.echo, setup.hash),
                                        secondsFromNow(seconds), secondsFromNow(seconds) + kDrain);
    std::vector<double> micros = latencies(t, nowNs());
    const DurationSummary s = summarise(micros);
    const double rate = perSecond(static_cast<double>(t.samples.size()), spanSeconds(t));
    // Each client has one request under way at a time, so the mean round trip is clients divided
    // by rate: 100 clients at 50000 answers a second give 0.002 s, passed as 2000 microseconds. A
    // rate of 0 would divide by zero, so 0 is passed instead.
    table.addRow(side.label,
                 {givenCell(clients), countCell(rate), durationCell(rate > 0 ? clients / rate * 1e6 : 0),
                  durationCell(s.medianMs * 1000), durationCell(s.p90Ms * 1000), durationCell(s.p99Ms * 1000),
                  durationCell(s.p999Ms * 1000), durationCell(s.maxMs * 1000),
                  countCell(static_cast<double>(t.unanswered)), cpu.targetCell(), cpu.toolCell()});
  }
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  return 0;
}

int runOpen(RunSetup& setup) {
  const int clients = setup.options.clients.front();
  const int seconds = setup.options.measure.seconds;
  const double rate = setup.options.measure.rate;
  std::printf(
      "open: %d clients sending %.0f sources requests a second in all at a steady pace for %d s, "
      "each timed from when it was due, from %d threads\n",
      clients, rate, seconds, setup.threads);
  ResultTable table({"target", "due/s", "sent/s", "answered/s", "p50", "p99", "p999", "max", "unanswered",
                     "tool's send lag p99", "target CPU", "tool CPU"});
  for (const Side& side : setup.sides) {
    LoadEngine engine(side.target, setup.threads, setup.options.window);
    if (!openAndPublish(setup, side, engine, clients)) return 1;
    // Fixed once, so that the end of sending and the end of the drain are exactly kDrain apart.
    const auto until = secondsFromNow(seconds);
    CpuMeter cpu(side.pid);
    TrafficResult t =
        engine.openLoop(rate, clients, sourcesPlan(side.target.echo, setup.hash), until, until + kDrain);
    std::vector<double> micros = latencies(t, nowNs());
    const DurationSummary s = summarise(micros);
    // Shows how late the tool itself sent. Requests are timed from when they were due, so a large
    // lag is also part of the latencies in this row.
    const DurationSummary lag = summarise(t.sendLagMicros);
    // sent/s divides by the seconds asked for, answered/s by the recorded span. 30000 requests in
    // a 10 s run show 3000 sent/s, but 2500 answered/s if all were answered over a span of 12 s.
    table.addRow(side.label, {givenCell(rate), givenCell(static_cast<double>(t.sent) / seconds),
                              countCell(perSecond(static_cast<double>(t.samples.size()), spanSeconds(t))),
                              durationCell(s.medianMs * 1000), durationCell(s.p99Ms * 1000),
                              durationCell(s.p999Ms * 1000), durationCell(s.maxMs * 1000),
                              countCell(static_cast<double>(t.unanswered)), durationCell(lag.p99Ms * 1000),
                              cpu.targetCell(), cpu.toolCell()});
  }
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  return 0;
}

namespace {

// Half open: toNs belongs to the next span, so adjoining spans count no moment twice.
struct Span {
  int64_t fromNs, toNs;
};

// Has the shape latencies() takes as a filter; context must point to a Span that lives through the
// call.
bool within(int64_t atNs, const void* context) {
  const Span* span = static_cast<const Span*>(context);
  return atNs >= span->fromNs && atNs < span->toNs;
}

}  // namespace

// The load runs on the engine's threads while the calling thread drives the leaver; afterwards one
// set of samples is cut into three spans of time around the departure.
int runDeparture(RunSetup& setup) {
  const int clients = setup.options.clients.front();
  const int seconds = setup.options.measure.seconds;
  const int files = setup.options.files;
  std::printf(
      "departure: %d clients active (closed loop) for %d s; one more client with %d published files "
      "leaves a third of the way in\n",
      clients, seconds, files);
  ResultTable table({"target", "requests/s", "p99 before", "p99 in the second after",
                     "max in the second after", "p99 after", "unanswered"});
  for (const Side& side : setup.sides) {
    LoadEngine engine(side.target, setup.threads, setup.options.window);
    if (!openAndPublish(setup, side, engine, clients)) return 1;
    // The leaver: a connection of its own, on the calling thread's loop.
    std::atomic<int> inflight{0};
    // A counter of its own keeps the leaver out of the engine's window. It is declared before the
    // loop that is given it, so it outlives that loop.
    ClientLoop leaver(side.target, inflight, 1);
    std::string error;
    if (!leaver.prepare(error)) {
      std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
      return 1;
    }
    HelloPlan login = loginPlan(side.target.echo, setup.announcedPort);
    // The result is not looked at here; a failed opening shows in live() below.
    leaver.open(1, 900000, login, secondsFromNow(30));
    std::vector<std::string> hashes;
    for (int i = 0; i < files; ++i) hashes.push_back(numberedHash(0x44, static_cast<uint32_t>(i)));
    // live() is tested first, so exchange needs no check of its own for a missing connection. The
    // sources request for the last hash comes with the offer, and its answer is awaited before the
    // load starts. hashes.back() needs at least one file.
    if (leaver.live() != 1 ||
        !leaver.exchange(0, offerFrame(hashes, "ombrix-load leaving"),
                         sourcesPlan(side.target.echo, hashes.back()), secondsFromNow(30))) {
      std::fprintf(stderr, "ombrix-load: %s: the leaving client could not publish its files\n",
                   side.label.c_str());
      return 1;
    }
    const auto start = Clock::now();
    // Multiplying before dividing keeps the milliseconds: 10 s gives 3333 ms.
    const auto leaveAt = start + std::chrono::milliseconds(seconds * 1000 / 3);
    int64_t leftNs = 0;
    // The callback runs on this thread, so leftNs needs no lock and is set by the time closedLoop
    // returns.
    TrafficResult t = engine.closedLoop(clients, sourcesPlan(side.target.echo, setup.hash),
                                        start + std::chrono::seconds(seconds),
                                        start + std::chrono::seconds(seconds) + kDrain, [&] {
                                          leaver.idle(leaveAt);
                                          // Taken before the close, so the work the close causes
                                          // at the server falls into the second after.
                                          leftNs = nowNs();
                                          leaver.closeConnection(0);
                                        });
    const int64_t endNs = nowNs();
    // In a 10 s run the cuts lie at about 3.3 s and 4.3 s, and the last span runs on through the
    // drain.
    const Span beforeSpan{0, leftNs}, secondSpan{leftNs, leftNs + 1000000000},
        afterSpan{leftNs + 1000000000, endNs};
    std::vector<double> before = latencies(t, endNs, within, &beforeSpan);
    std::vector<double> second = latencies(t, endNs, within, &secondSpan);
    std::vector<double> after = latencies(t, endNs, within, &afterSpan);
    const DurationSummary b = summarise(before), s = summarise(second), a = summarise(after);
    table.addRow(side.label,
                 {countCell(perSecond(static_cast<double>(t.samples.size()), spanSeconds(t))),
                  durationCell(b.p99Ms * 1000), durationCell(s.p99Ms * 1000), durationCell(s.maxMs * 1000),
                  durationCell(a.p99Ms * 1000), countCell(static_cast<double>(t.unanswered))});
  }
  if (setup.sides.size() > 1) table.addRatio(setup.sides[0].label, setup.sides[1].label);
  table.print(stdout);
  return 0;
}

}  // namespace load
