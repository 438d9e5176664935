// The command line of ombrix-load: the run (idle connections, or round trips of
// sources requests), the server to load (one it starts, or one already running on
// the loopback address), and the bounds of the run. Parsed once on the main thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class LoadRun { kHelp, kIdle, kRoundTrip };

// Upper bounds that keep every run finite.
constexpr long long kMaxClients = 1000000;
constexpr long long kMaxRequests = 100000;
constexpr long long kMaxIdleSeconds = 3600;
constexpr long long kMaxPhaseSeconds = 3600;

struct LoadOptions {
  LoadRun run = LoadRun::kHelp;
  std::string host = "127.0.0.1";  // loopback only
  uint16_t port = 0;               // an already running server; 0 starts one
  pid_t pid = 0;                   // that server's process, for /proc readings
  std::string server;              // the binary to start (default: ombrix beside us)
  int threads = 0;                 // the started server's worker threads (0: its default)
  std::vector<int> clients;        // idle: one count; round trips: the counts in turn
  bool login = false;              // log every connection in (else one list-rooms request)
  int window = 4;                  // connections opened but not yet answered, at most
  int idleSeconds = 10;            // how long the idle CPU is measured
  int requests = 20;               // sources requests per active client, per count
  int active = 0;                  // clients that send requests (0: every client)
  int phaseSeconds = 300;          // bound of every phase (opening, requests)
};

// Fills out from argv; false with a reason.
bool parseLoadOptions(int argc, char** argv, LoadOptions& out, std::string& error);
void printLoadHelp(std::FILE* to);
