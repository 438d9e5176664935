// The options of ombrix-load's measured runs, each of which loads the server and then
// the built-in echo reference the same way and prints both rows and their ratio:
// single, closed, open, hold, hanging and departure. Taken from the command line by
// parseLoadOptions (load_options.cpp) before it looks at the run's name. One thread.
#pragma once
#include <string>
#include <vector>

class CommandLine;
struct LoadOptions;

enum class MeasureRun { kNone, kSingle, kClosed, kOpen, kHold, kHanging, kDeparture };

struct MeasureOptions {
  MeasureRun run = MeasureRun::kNone;
  int loadThreads = 0;             // client threads of the tool (0: half the cores)
  bool reference = true;           // also load the echo reference (--no-reference: the server only)
  int referenceThreads = 1;        // the reference's loops (--reference-threads N, SO_REUSEPORT)
  double rate = 100000;            // open: requests a second over all clients
  int seconds = 0;                 // how long requests are sent (0: the run's default)
  int hanging = 100;               // hanging: logins whose reachability test never completes
  int probeRate = 200;             // hanging: the probe's requests a second
  std::vector<std::string> given;  // the options above that were given, for the checks
};

// Takes the measured runs' options out of the command line.
void takeMeasureOptions(CommandLine& line, MeasureOptions& out);
// True when run names a measured run; sets options.run and options.measure.run, fills
// in the run's defaults and checks its options (false with a reason in error).
bool chooseMeasureRun(const std::string& run, LoadOptions& options, bool& named, std::string& error);
// The client threads a run uses: the option, or half the cores (at least 1).
// Requests a second one paced thread of the open loop sends by default.
constexpr double kOpenRatePerThread = 25000;
// The client threads of a measured run: --load-threads, else a default for the run.
int loadThreadsOf(const MeasureOptions& options);
// The help text of the measured runs and their options.
extern const char kMeasureHelp[];
