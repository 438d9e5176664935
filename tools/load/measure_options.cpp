#include "tools/load/measure_options.h"

#include <unistd.h>

#include <algorithm>

#include "tools/client/command_line.h"
#include "tools/load/load_options.h"

const char kMeasureHelp[] =
    "\n"
    "Measured runs load the server, then a minimal one-thread epoll echo server built\n"
    "into the tool (it answers every frame with the same frame, on a free loopback\n"
    "port, in a child process so its CPU and memory are read as the server's are),\n"
    "the same way in the same run, and print a table: the server's row, the\n"
    "reference's row, and server / reference. Clients are logged in (low IDs) and\n"
    "driven from --load-threads threads, each with its own epoll loop. A sources\n"
    "request (0x19) asks for one file published by the first client.\n"
    "single     one client, each sources request sent when the previous was answered,\n"
    "           for --seconds (default 5): median, p90, p99, max.\n"
    "closed     --clients (default 1000) all active, each sending its next request\n"
    "           when its answer came, for --seconds (default 5): requests/s and the\n"
    "           latency percentiles.\n"
    "open       --clients (default 1000) sending --rate requests a second in all\n"
    "           (default 100000) at a steady pace for --seconds (default 5), each\n"
    "           timed from the moment it was due (late answers never slow the\n"
    "           schedule); p50, p99, p999, max and the tool's own send lag.\n"
    "hold       --clients (default 19900) logged-in connections opened (at most\n"
    "           --window waiting at a time) and held idle for --idle-seconds: how\n"
    "           many are held, the accept rate, CPU while idle (/proc/<pid>/stat)\n"
    "           and resident memory per connection (/proc/<pid>/statm).\n"
    "hanging    --hanging M (default 100) logins, each from a loopback address of its\n"
    "           own, announcing a port whose listener never accepts (its backlog is\n"
    "           full, so the server's reachability connect hangs), while a probe\n"
    "           client sends --probe-rate sources requests a second (default 200) for\n"
    "           --seconds (default 10): the probe's p50, p99, max.\n"
    "departure  --clients (default 1000) active as in closed for --seconds (default\n"
    "           6) while one more client with --files (default 100) published files\n"
    "           leaves a third of the way in: their p99 before, in the second after\n"
    "           the departure, and after it.\n"
    "\n"
    "Options of the measured runs:\n"
    "  --load-threads N     client threads of the tool (default: half the cores; open:\n"
    "                       one for each 25,000 requests a second, at least 2, at\n"
    "                       most half the cores, as its paced threads never sleep)\n"
    "  --no-reference       load the server only\n"
    "  --reference-threads N  the echo reference's loops, each its own SO_REUSEPORT\n"
    "                       listener and epoll (default 1)\n"
    "  --seconds S          how long requests are sent\n"
    "  --rate R             open: requests a second over all clients\n"
    "  --hanging M          hanging: logins whose reachability test never completes\n"
    "  --probe-rate R       hanging: the probe's requests a second\n"
    "  --window N           connections awaiting their first answer (default 4)\n";

namespace {

// Ties the name typed by the user to its enum value and to the defaults used when an option was
// not given.
struct RunName {
  const char* name;
  MeasureRun run;
  int clients;  // default --clients
  int seconds;  // default --seconds
};

constexpr RunName kRuns[] = {
    {"single", MeasureRun::kSingle, 1, 5},    {"closed", MeasureRun::kClosed, 1000, 5},
    {"open", MeasureRun::kOpen, 1000, 5},     {"hold", MeasureRun::kHold, 19900, 0},
    {"hanging", MeasureRun::kHanging, 1, 10}, {"departure", MeasureRun::kDeparture, 1000, 6},
};

}  // namespace

void takeMeasureOptions(CommandLine& line, MeasureOptions& out) {
  long long n = 0;
  if (line.number("--load-threads", 1, 256, n)) {
    out.loadThreads = static_cast<int>(n);
    out.given.push_back("--load-threads");
  }
  if (line.number("--reference-threads", 1, 64, n)) {
    out.referenceThreads = static_cast<int>(n);
    out.given.push_back("--reference-threads");
  }
  if (line.flag("--no-reference")) {
    out.reference = false;
    out.given.push_back("--no-reference");
  }
  if (line.number("--seconds", 1, 600, n)) {
    out.seconds = static_cast<int>(n);
    out.given.push_back("--seconds");
  }
  if (line.number("--rate", 1, 10000000, n)) {
    out.rate = static_cast<double>(n);
    out.given.push_back("--rate");
  }
  if (line.number("--hanging", 1, 10000, n)) {
    out.hanging = static_cast<int>(n);
    out.given.push_back("--hanging");
  }
  if (line.number("--probe-rate", 1, 100000, n)) {
    out.probeRate = static_cast<int>(n);
    out.given.push_back("--probe-rate");
  }
}

int loadThreadsOf(const MeasureOptions& options) {
  if (options.loadThreads > 0) return options.loadThreads;
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long half = std::max(1L, cores / 2);
  if (options.run != MeasureRun::kOpen) return static_cast<int>(half);
  // An open loop's threads spin between their due times: more of them than the pace
  // needs only take processors from the server measured.
  const long paced =
      std::max(2L, static_cast<long>((options.rate + kOpenRatePerThread - 1) / kOpenRatePerThread));
  return static_cast<int>(std::min(half, paced));
}

// Gives two answers: named tells whether run is in the table, the return value whether the options
// are acceptable. An unknown name is no error by itself, so the caller has to look at named as
// well. After a false return options may already be partly changed.
bool chooseMeasureRun(const std::string& run, LoadOptions& options, bool& named, std::string& error) {
  const RunName* found = nullptr;
  for (const RunName& r : kRuns)
    if (run == r.name) found = &r;
  named = found != nullptr;
  if (!found) {
    // A measured option beside any other run is refused, not silently ignored. The message names
    // just the first one.
    if (!options.measure.given.empty()) {
      error = options.measure.given.front() + " is not an option of " + run;
      return false;
    }
    return true;
  }
  // Nonzero counts as given here. The check comes before the first write to options.
  if (options.records != 0 || options.rounds != 0 || options.roundClients != 0) {
    error = run + " takes none of --records, --rounds, --round-clients";
    return false;
  }
  options.run = LoadRun::kMeasured;
  options.measure.run = found->run;
  // The default goes in before the count is checked, so an omitted --clients passes. A single
  // count such as 500 is kept, and a list of two is refused.
  if (options.clients.empty()) options.clients = {found->clients};
  if (options.clients.size() != 1) {
    error = run + " takes one client count";
    return false;
  }
  if (options.measure.seconds == 0) options.measure.seconds = found->seconds;
  return true;
}
