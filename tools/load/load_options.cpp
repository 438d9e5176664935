/*
 * Turns the command line into a LoadOptions, or into one error message. Options are read first,
 * whatever the run, and the names of those that belong to certain runs are noted in lists. Once
 * the run's name is known, these lists are checked against it, defaults that depend on the run are
 * filled in, and limits that span several options are tested. The choice between starting a server
 * and loading a running one is settled last, since it is the same for every run.
 */
#include "tools/load/load_options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sstream>

#include "tools/client/command_line.h"

namespace {

// The defaults and limits in this text are written out by hand, while the parser below has its own
// values, such as 1,100,10000 for rtt and 20000 files for memory. A change to one needs the same
// change in the other.
const char kHelp[] =
    "Usage: ombrix-load idle [options]\n"
    "       ombrix-load rtt [options]\n"
    "       ombrix-load fill --records N [options]\n"
    "       ombrix-load churn --records N --rounds R --round-clients K [options]\n"
    "       ombrix-load soak --seconds S [options]\n"
    "       ombrix-load memory [options]\n"
    "       ombrix-load client [--requests N] [options]\n"
    "       ombrix-load single|closed|open|hold|hanging|departure [options]\n"
    "       ombrix-load --help\n"
    "\n"
    "Loads an Ombrix server on the loopback address with many client connections.\n"
    "Unless --port is given, it starts the server itself (the binary named by --server,\n"
    "by default 'ombrix' beside this program) in a temporary directory with free\n"
    "ports, the console off, large files on and maxClients above the client count,\n"
    "and stops it at the end. Its clients announce that they take files of 4 GiB\n"
    "and more. Every phase is bounded in count and in time.\n"
    "\n"
    "idle   opens --clients connections, at most --window of them waiting for their\n"
    "       first answer at a time (the answer to the login, or to one list-rooms\n"
    "       request without --login), then leaves them idle. Reports the accept rate\n"
    "       (connections answered per second), how many connections the server holds\n"
    "       (its UDP status count and its open descriptors), its resident memory per\n"
    "       connection, and its CPU use while the connections sit idle.\n"
    "rtt    for each count of --clients in turn (default 1,100,10000), opens that many\n"
    "       connections, publishes one file, and has --active of them (default all)\n"
    "       each send --requests sources requests (0x19) for it, one after the other,\n"
    "       all clients at once. Reports the round trips: median, p90, p99, max, and\n"
    "       requests per second.\n"
    "fill   logs in --clients publishers (default 100) and has them offer records\n"
    "       0..N-1 of the index benchmarks' corpus (bench::makeRecord; when the\n"
    "       server takes large files, one record in 50 is a file over 4 GiB with a\n"
    "       64-bit size), --per-offer records an offer (0x15), offer k from\n"
    "       publisher k mod --clients, each as fast as the server reads them.\n"
    "       Publishers get high IDs: each connects from a loopback address of its own\n"
    "       (127.64.0.1 onwards) and listens there on its announced port, so the\n"
    "       server's reachability test succeeds and the files are visible to every\n"
    "       searcher. Ends when the server's file count (its UDP status answer)\n"
    "       reached N. Reports the time, records per second, and the server's\n"
    "       resident memory before and after, per record. The publishers stay\n"
    "       connected to the end of the run.\n"
    "churn  a fill of --records N as above, then --rounds R rounds: in each, K new\n"
    "       clients (--round-clients K; high IDs, at most --window waiting for their ID)\n"
    "       each log in, offer --files new records (numbered after those before),\n"
    "       confirm with a sources request (0x19) for their last file on the same\n"
    "       connection, and leave once it is answered. Meanwhile one probe client (a\n"
    "       low ID, connected for the whole run) sends in turn a one-word search for\n"
    "       the corpus' most common word (0x16) and a sources request for a filled\n"
    "       file, each as soon as the previous was answered. A round ends when the\n"
    "       server's file count is back at N (the leavers' files are gone). Reports per\n"
    "       round the clients per second through join, publish and leave, the probe's\n"
    "       round trips (median, p90, p99, max) and requests lost (sent, never\n"
    "       answered), and the server's resident memory; then a table of all rounds.\n"
    "soak   a fill of --records N (default 10000), then churn rounds of\n"
    "       --round-clients K (default 100) clients, --files F (default 100) each,\n"
    "       one after the other for --seconds S; each of them also searches for a\n"
    "       common word before it leaves, and the probe runs throughout. Every\n"
    "       --sample-seconds (default 30) prints the server's resident size, open\n"
    "       descriptors, client and file counts and the clients that came and went;\n"
    "       at the end the samples again as a table. Fails when a round or the probe\n"
    "       fails.\n"
    "memory one witness client publishes 1000 files and stays; then, each three times: a\n"
    "       client publishes --files F (default 20000) files in offers of 1000 and\n"
    "       leaves; a client sends 5000 searches and reads no answer until the server\n"
    "       drops it; a client sends five 8 MiB offers and leaves. Prints the server's\n"
    "       resident size before, during and after each, and after against before.\n"
    "client one publisher offers 100 files; then --requests rounds (default 20), each\n"
    "       a ping (the room list without a login) and a search that finds the files\n"
    "       (a login, then one page), both as ombrix-client's commands make them through\n"
    "       the client library, then by running the ombrix-client binary beside this\n"
    "       program. Prints each one's median, p90, min and max, and search / ping.\n"
    "\n"
    "Options:\n"
    "  --clients N[,N...]   connections (idle: one count, default 1000; rtt: a list;\n"
    "                       fill, churn: the filling publishers, one count, default 100)\n"
    "  --login              log every connection in (a low ID: the announced port is\n"
    "                       closed, so the server's reachability test fails at once)\n"
    "  --window N           connections awaiting their first answer, at most (default\n"
    "                       4: the server's listen backlog is 5)\n"
    "  --idle-seconds S     idle CPU measuring time (default 10)\n"
    "  --requests N         sources requests per active client and count (default 20)\n"
    "  --active N           clients that send requests (default: all)\n"
    "  --phase-seconds S    bound of each phase: opening, requests, login, fill, each\n"
    "                       round's cycle and its wait for the count (default 300)\n"
    "  --records N          fill, churn: records filled, 1 to 10000000\n"
    "  --per-offer N        fill, churn: records per offer (default 100)\n"
    "  --rounds R           churn: rounds, 1 to 1000\n"
    "  --round-clients K    churn: clients joining and leaving per round\n"
    "  --files N            churn, soak: files each of them publishes (default 100);\n"
    "                       memory: files of the large client (default 20000)\n"
    "  --seconds S          soak: how long clients come and go\n"
    "  --sample-seconds S   soak: interval of the samples (default 30)\n"
    "  --server PATH        the server binary to start\n"
    "  --threads N          the started server's worker threads (default: its own)\n"
    "  --port PORT          load a running server on this client port instead\n"
    "  --pid PID            that server's process (for CPU, memory and descriptors)\n"
    "  --host ADDRESS       a loopback address of the server (default 127.0.0.1)\n"
    "\n"
    "The soft descriptor limit is raised to the hard limit; a started server inherits\n"
    "it. Together with the server's own limit it is the ceiling of --clients.\n";

// Reads a list such as 1,100,10000 into three counts. An empty item in the middle, as in 5,,7, is
// refused, but a comma at the end is not, because getline yields no item after it. On failure out
// may already hold the counts before the bad one.
bool parseCounts(const std::string& text, std::vector<int>& out, std::string& error) {
  std::stringstream in(text);
  std::string item;
  out.clear();
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    // A character left over after the digits, as in 10x, leaves end short of the terminator. A
    // number too big for long long comes back from strtoll as its largest or smallest value, so
    // the range test refuses it as well.
    if (item.empty() || *end != 0 || v < 1 || v > kMaxClients) {
      error = "--clients needs counts from 1 to " + std::to_string(kMaxClients) + ", not '" + item + "'";
      return false;
    }
    out.push_back(static_cast<int>(v));
  }
  if (out.empty()) error = "--clients needs at least one count";
  return !out.empty();
}

bool isLoopback(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// The directory of this program, for the default server binary.
std::string ownDirectory(const char* argv0) {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator, so the string is built from the returned length. If the link
  // cannot be read, argv0 serves instead, which may be a bare name without a directory.
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  // Without a slash the current directory is meant. A program directly under the root gives an
  // empty string, which still works because the caller appends a slash and the name.
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

void printLoadHelp(std::FILE* to) {
  std::fputs(kHelp, to);
  std::fputs(kMeasureHelp, to);
}

// Returns false with error set when the command line cannot be used; out may then be partly filled
// and should not be used. A request for help returns true at once, before any other option is
// looked at, so it works beside options that would be refused. Later checks rely on the earlier
// ones, so their order matters.
bool parseLoadOptions(int argc, char** argv, LoadOptions& out, std::string& error) {
  // Leaves out the program's name, which needs argc to be at least 1.
  CommandLine line(std::vector<std::string>(argv + 1, argv + argc));
  if (line.flag("--help") || line.flag("-h")) {
    out.run = LoadRun::kHelp;
    return true;
  }
  long long n = 0;
  std::string text;
  if (line.value("--clients", text) && !parseCounts(text, out.clients, error)) return false;
  // Options of some runs only, named when given to another.
  std::vector<std::string> idleOrRtt, fillOrChurn, churnOnly;
  // Each list keeps the names in the order they are read here, not as typed, and an error names
  // the first one.
  out.login = line.flag("--login");
  if (out.login) idleOrRtt.push_back("--login");
  // Noted in no list, so no run refuses it. The same holds for --phase-seconds, --threads, --port,
  // --pid, --server and --host.
  if (line.number("--window", 1, 100000, n)) out.window = static_cast<int>(n);
  if (line.number("--idle-seconds", 1, kMaxIdleSeconds, n)) {
    out.idleSeconds = static_cast<int>(n);
    idleOrRtt.push_back("--idle-seconds");
  }
  // Noted for idle and rtt, yet client takes it too: the check for client further down does not
  // look at this list.
  if (line.number("--requests", 1, kMaxRequests, n)) {
    out.requests = static_cast<int>(n);
    idleOrRtt.push_back("--requests");
  }
  if (line.number("--active", 1, kMaxClients, n)) {
    out.active = static_cast<int>(n);
    idleOrRtt.push_back("--active");
  }
  // The lowest value accepted is 1, so a 0 in records later means that the option was not given.
  // Rounds, round clients and the seconds of soak are treated the same way.
  if (line.number("--records", 1, kMaxRecords, n)) {
    out.records = static_cast<int>(n);
    fillOrChurn.push_back("--records");
  }
  if (line.number("--per-offer", 1, kMaxRecordsPerOffer, n)) {
    out.perOffer = static_cast<int>(n);
    fillOrChurn.push_back("--per-offer");
  }
  if (line.number("--rounds", 1, kMaxRounds, n)) {
    out.rounds = static_cast<int>(n);
    churnOnly.push_back("--rounds");
  }
  if (line.number("--round-clients", 1, kMaxClients, n)) {
    out.roundClients = static_cast<int>(n);
    churnOnly.push_back("--round-clients");
  }
  // filesGiven tells a typed value from the default, which memory needs for its own default. The
  // name goes with the churn options, but soak and memory let it pass, and so do the measured
  // runs.
  if (line.number("--files", 1, kMaxFilesPerClient, n)) {
    out.files = static_cast<int>(n);
    out.filesGiven = true;
    churnOnly.push_back("--files");
  }
  std::vector<std::string> soakOnly;
  // Stored as soak's time for now, because the run's name is not known yet; a measured run moves
  // it to its own field below.
  if (line.number("--seconds", 1, kMaxSoakSeconds, n)) {
    out.soakSeconds = static_cast<int>(n);
    soakOnly.push_back("--seconds");
  }
  if (line.number("--sample-seconds", 1, kMaxSoakSeconds, n)) {
    out.sampleSeconds = static_cast<int>(n);
    soakOnly.push_back("--sample-seconds");
  }
  if (line.number("--phase-seconds", 1, kMaxPhaseSeconds, n)) out.phaseSeconds = static_cast<int>(n);
  if (line.number("--threads", 1, 1000, n)) out.threads = static_cast<int>(n);
  if (line.number("--port", 1, 65535, n)) out.port = static_cast<uint16_t>(n);
  if (line.number("--pid", 1, INT_MAX, n)) out.pid = static_cast<pid_t>(n);
  // The server starts in a directory of its own, so a relative path is taken from here.
  if (line.value("--server", out.server) && !out.server.empty() && out.server[0] != '/')
    out.server = std::filesystem::absolute(out.server).string();
  if (line.value("--host", out.host) && !isLoopback(out.host)) {
    error = "--host must be a loopback address (127.0.0.0/8), not '" + out.host + "'";
    return false;
  }
  // Has to come before finish(), whose result is taken as the words that are not options.
  takeMeasureOptions(line, out.measure);
  std::vector<std::string> positional = line.finish();
  // Faults that the command line has gathered are reported before the run's name is looked at, so
  // they come ahead of a missing or unknown run.
  if (!line.ok()) {
    error = line.error();
    return false;
  }
  if (positional.size() != 1) {
    error = positional.empty() ? "name a run: idle, rtt, fill, churn, soak, memory or client"
                               : "one run at a time";
    return false;
  }
  const std::string& run = positional[0];
  bool measured = false;
  // Called before the checks by run, because measured decides what --seconds means and whether an
  // unfamiliar name is an error at the end.
  if (!chooseMeasureRun(run, out, measured, error)) return false;
  if (measured && out.soakSeconds != 0) {
    // --seconds is read once for every run: here it is how long requests are sent.
    if (out.soakSeconds > 600) {
      error = "--seconds of " + run + " is at most 600";
      return false;
    }
    // The value moves over and its traces under soak are removed, or the next check would refuse
    // it. So open --seconds 30 ends with measure.seconds at 30, while idle --seconds 30 keeps the
    // name in the list and fails. --sample-seconds stays in the list and is refused for a measured
    // run.
    out.measure.seconds = out.soakSeconds;
    out.soakSeconds = 0;
    soakOnly.erase(std::remove(soakOnly.begin(), soakOnly.end(), std::string("--seconds")), soakOnly.end());
  }
  if (run != "soak" && !soakOnly.empty()) {
    error = soakOnly.front() + " is an option of soak, not of " + run;
    return false;
  }
  if (run == "soak" || run == "memory") {
    if (!idleOrRtt.empty()) {
      error = idleOrRtt.front() + " is not an option of " + run;
      return false;
    }
    if (run == "memory") {
      // memory takes --files alone from these two lists. They are joined so that any other name in
      // either of them is found, with those of fill and churn reported first.
      std::vector<std::string> other = fillOrChurn;
      other.insert(other.end(), churnOnly.begin(), churnOnly.end());
      for (const std::string& name : other)
        if (name != "--files") {
          error = name + " is not an option of memory";
          return false;
        }
      out.run = LoadRun::kMemory;
      // Asks filesGiven rather than comparing with the default, so --files 100 typed out stays
      // 100.
      if (!out.filesGiven) out.files = 20000;
      if (out.clients.empty()) out.clients = {1};
    } else {
      out.run = LoadRun::kSoak;
      // Soak has no default length. This is tested before its other defaults are filled in, so a
      // missing --seconds is reported ahead of a wrong --rounds.
      if (out.soakSeconds == 0) {
        error = "soak needs --seconds S";
        return false;
      }
      // Soak begins with a fill and goes on with churn rounds, so it fills in what churn requires
      // the user to give.
      if (out.clients.empty()) out.clients = {100};
      if (out.records == 0) out.records = 10000;
      if (out.roundClients == 0) out.roundClients = 100;
      // The number of rounds follows from the time, so a fixed count would contradict --seconds.
      if (out.rounds != 0) {
        error = "--rounds is not an option of soak (it runs for --seconds)";
        return false;
      }
    }
    // Tested after the defaults, so the list is never empty here and a failure means that several
    // counts were typed.
    if (out.clients.size() != 1) {
      error = run + " takes one client count";
      return false;
    }
  }
  const bool indexRun = run == "fill" || run == "churn";
  // The runs are named one by one so that measured runs pass with options such as --files, which
  // departure uses. An unknown name passes as well and is refused at the end of the chain below.
  if (!indexRun && (run == "idle" || run == "rtt" || run == "client") &&
      !(fillOrChurn.empty() && churnOnly.empty())) {
    // At least one of the two lists has an entry here, so front() is valid on the one chosen.
    error = (fillOrChurn.empty() ? churnOnly : fillOrChurn).front() + " is not an option of " + run;
    return false;
  }
  if (indexRun && !idleOrRtt.empty()) {
    error = idleOrRtt.front() + " is not an option of " + run;
    return false;
  }
  // fill shares --records and --per-offer with churn, but has no rounds and no leaving clients, so
  // --files is refused here too.
  if (run == "fill" && !churnOnly.empty()) {
    error = churnOnly.front() + " is an option of churn, not of fill";
    return false;
  }
  // Sets the run and its default client counts. Measured runs, soak and memory were dealt with
  // above and match none of these branches.
  if (run == "idle") {
    out.run = LoadRun::kIdle;
    if (out.clients.empty()) out.clients = {1000};
    if (out.clients.size() != 1) {
      error = "idle takes one client count";
      return false;
    }
  } else if (run == "rtt") {
    out.run = LoadRun::kRoundTrip;
    // Each count is a pass of its own, so several are allowed and no check for a single one
    // follows.
    if (out.clients.empty()) out.clients = {1, 100, 10000};
  } else if (indexRun) {
    out.run = run == "fill" ? LoadRun::kFill : LoadRun::kChurn;
    if (out.clients.empty()) out.clients = {100};
    if (out.clients.size() != 1) {
      error = run + " takes one client count";
      return false;
    }
    if (out.records == 0) {
      error = run + " needs --records N";
      return false;
    }
    // Either one missing is an error; when both are, --rounds is the one named.
    if (out.run == LoadRun::kChurn && (out.rounds == 0 || out.roundClients == 0)) {
      error = out.rounds == 0 ? "churn needs --rounds R" : "churn needs --round-clients K";
      return false;
    }
    // Every round publishes new records numbered after the earlier ones, so the total is the fill
    // plus rounds times clients times files. 1000000 records with 10 rounds of 100 clients and 100
    // files come to 1100000. The first cast makes the product long long, as it could overflow an
    // int. A fill has 0 rounds and counts its records alone.
    const long long numbered = static_cast<long long>(out.records) +
                               static_cast<long long>(out.rounds) * out.roundClients * out.files;
    if (numbered > kMaxRecordNumber) {
      error = "the records of the fill and all rounds number " + std::to_string(numbered) + ", above " +
              std::to_string(kMaxRecordNumber) + ": fewer rounds, round clients or files";
      return false;
    }
  } else if (run == "client") {
    out.run = LoadRun::kClient;
    // The count is filled in so that the list is not empty for code that reads its first entry.
    if (out.clients.empty()) out.clients = {1};
  } else if (!measured && run != "soak" && run != "memory") {
    error =
        "unknown run '" + run +
        "' (idle, rtt, fill, churn, soak, memory, client, single, closed, open, hold, hanging or departure)";
    return false;
  }
  // The default is filled in just when no port was given. With a port the path stays as typed, so
  // the next check fires when the user gave both and not because of the default.
  if (out.port == 0 && out.server.empty()) out.server = ownDirectory(argv[0]) + "/ombrix";
  if (out.port != 0 && !out.server.empty()) {
    error = "--server starts a server; --port loads a running one: give one of them";
    return false;
  }
  return true;
}
