// The command line of ombrix-load: the run (idle connections, round trips of sources
// requests, filling the file index, churning it, a timed soak, or the memory given back
// after large departures), the server to load (one it starts, or one already
// running on the loopback address), and the bounds of the run. Parsed once on the main thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/load/measure_options.h"

enum class LoadRun { kHelp, kIdle, kRoundTrip, kFill, kChurn, kSoak, kMemory, kMeasured, kClient };

// Upper bounds that keep every run finite.
constexpr long long kMaxClients = 1000000;
constexpr long long kMaxRequests = 100000;
constexpr long long kMaxIdleSeconds = 3600;
constexpr long long kMaxPhaseSeconds = 3600;
constexpr long long kMaxSoakSeconds = 7 * 24 * 3600;
constexpr long long kMaxRecords = 10000000;  // records filled
constexpr long long kMaxRounds = 1000;       // churn rounds
constexpr long long kMaxRecordsPerOffer = 10000;
constexpr long long kMaxFilesPerClient = 10000;  // files of each churn client
// Records are numbered from 0 through the fill and every churn round; the numbers
// stay below this.
constexpr long long kMaxRecordNumber = 1LL << 31;

struct LoadOptions {
  LoadRun run = LoadRun::kHelp;
  std::string host = "127.0.0.1";  // loopback only
  uint16_t port = 0;               // an already running server; 0 starts one
  pid_t pid = 0;                   // that server's process, for /proc readings
  std::string server;              // the binary to start (default: ombrix beside us)
  int threads = 0;                 // the started server's worker threads (0: its default)
  std::vector<int> clients;        // idle, fill, churn: one count; round trips: the counts in turn
  bool login = false;              // log every connection in (else one list-rooms request)
  int window = 4;                  // connections opened but not yet answered, at most
  int idleSeconds = 10;            // how long the idle CPU is measured
  int requests = 20;               // sources requests per active client, per count
  int active = 0;                  // clients that send requests (0: every client)
  int phaseSeconds = 300;          // bound of every phase (opening, requests, fill, round)
  // fill and churn
  int records = 0;       // records filled (required)
  int perOffer = 100;    // records per offer
  int rounds = 0;        // churn rounds (required for churn)
  int roundClients = 0;  // clients joining, publishing and leaving per round (required)
  int files = 100;       // files each of them publishes (also departure's leaver)
  bool filesGiven = false;
  MeasureOptions measure;  // the measured runs (single, closed, open, hold, hanging, departure)
  // soak
  int soakSeconds = 0;     // how long clients come and go (required)
  int sampleSeconds = 30;  // interval of the resident size and descriptor samples
};

// Fills out from argv; false with a reason.
bool parseLoadOptions(int argc, char** argv, LoadOptions& out, std::string& error);
void printLoadHelp(std::FILE* to);
