// What the measured runs of ombrix-load share: the sides a run loads (the server, then
// the echo reference), the frames they send (login, sources request, offer) in the form
// each side answers, the opening and publishing every run begins with, and the
// summaries and table cells of their samples. Used by the main thread between phases.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/load/client_loop.h"
#include "tools/load/load_engine.h"
#include "tools/load/load_options.h"
#include "tools/load/load_stats.h"
#include "tools/load/result_table.h"

namespace load {

struct Side {
  std::string label;  // "server" or "echo reference"
  LoadTarget target;
  pid_t pid = 0;  // for the /proc readings; 0 when unknown
};

struct RunSetup {
  const LoadOptions& options;
  std::vector<Side> sides;
  uint16_t announcedPort = 0;  // closed: the server's reachability test fails at once
  int threads = 1;
  std::string hash;  // the file every sources request asks for
};

LoadTarget targetAt(const std::string& host, uint16_t port, bool echo);
// A login (numbered: each connection's user hash its own) announcing `port`.
HelloPlan loginPlan(bool echo, uint16_t port);
RequestPlan sourcesPlan(bool echo, const std::string& hash);
// An offer (0x15) of files with these hashes.
std::string offerFrame(const std::vector<std::string>& hashes, const std::string& name);
// A 16-byte hash made of a tag byte and a number.
std::string numberedHash(uint8_t tag, uint32_t n);

// Opens `clients` logged-in connections on the engine and has the first one publish the
// setup's file; says what went wrong (and gives false) when not all could be had.
bool openAndPublish(RunSetup& setup, const Side& side, LoadEngine& engine, int clients,
                    OpenResult* opened = nullptr);

// Latencies in microseconds of the samples taken by `keep`, and of the requests never
// answered counted with their age at endNs (a floor: they waited at least that long).
std::vector<double> latencies(const TrafficResult& traffic, int64_t endNs,
                              bool (*keep)(int64_t atNs, const void* context) = nullptr,
                              const void* context = nullptr);

// CPU of the target's process and of ombrix-load itself from start() to now, in percent
// of one core (the tool's threads together can pass 100).
class CpuMeter {
 public:
  explicit CpuMeter(pid_t pid) : pid_(pid) { start(); }
  void start();
  ResultTable::Cell targetCell() const;
  ResultTable::Cell toolCell() const;

 private:
  pid_t pid_;
  uint64_t targetTicks_ = 0;
  bool targetReadable_ = false;
  double toolSeconds_ = 0;
  int64_t startNs_ = 0;
};

// A duration cell: "20.3 µs", "1.25 ms", "2.10 s"; its ratio is taken of the microseconds.
ResultTable::Cell durationCell(double micros);
ResultTable::Cell countCell(double n);
// A count shown without a ratio (the same on both sides by construction).
ResultTable::Cell givenCell(double n);
std::string secondsAfter(int64_t fromNs, int64_t toNs);

// The runs.
int runSingle(RunSetup& setup);
int runClosed(RunSetup& setup);
int runOpen(RunSetup& setup);
int runDeparture(RunSetup& setup);
int runHold(RunSetup& setup);
int runHanging(RunSetup& setup);

}  // namespace load
