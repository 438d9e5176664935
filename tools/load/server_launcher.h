// ServerLauncher: starts a server binary for a load run in a fresh temporary
// directory with an ombrix.ini of its own (free loopback ports, the console off, large
// files on, a client limit above the run's client count), its output going to a file
// there, and stops it at the end (SIGTERM, then SIGKILL after a bounded wait). The
// directory is removed when the server ended normally. The child inherits this process's
// descriptor limit. One thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

struct LaunchSettings {
  std::string binary;
  int maxClients = 600;
  int threads = 0;    // 0: the server's default
  std::string extra;  // more lines of ombrix.ini's [server] section, each ending in a newline
};

class ServerLauncher {
 public:
  ServerLauncher() = default;
  ~ServerLauncher();

  // Starts the binary and waits (at most timeoutMs) until its UDP status query is
  // answered, which the server does once its doors are open. False with a reason.
  bool start(const LaunchSettings& settings, int timeoutMs, std::string& error);
  // SIGTERM and a wait of at most timeoutMs, then SIGKILL; gives the exit status
  // (-1 when it had to be killed or was never started).
  int stop(int timeoutMs = 15000);

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  uint16_t udpPort() const { return static_cast<uint16_t>(port_ + 4); }
  const std::string& directory() const { return dir_; }
  // The server's standard output and error so far.
  std::string output() const;

  ServerLauncher(const ServerLauncher&) = delete;
  ServerLauncher& operator=(const ServerLauncher&) = delete;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

// A TCP port p below the ephemeral range with TCP p, TCP p + 2 and UDP p + 4 free; 0
// when none was found.
uint16_t pickServerPorts();
