// ServerProcess: starts the real server binary for black-box tests, in a temporary
// directory of its own with its own ombrix.ini and free loopback ports, and talks to
// it through its standard input and output.
//
//   ServerProcess server;                    // picks ports, makes the directory
//   server.writeSettings("console=true\n");  // [server], port=, adminPort=, then these
//   ASSERT_TRUE(server.start());
//   ASSERT_TRUE(server.waitForOutput("Welcome to Ombrix server"));
//   ASSERT_TRUE(server.waitListening(server.port()));
//   server.writeInput("some command\n");
//   server.signal(SIGTERM);
//   EXPECT_EQ(server.waitExit(), 1);
//
// Every wait is bounded by its timeout. The destructor kills a server still running
// (SIGTERM, then SIGKILL) and removes the directory. The proxy settings file of the
// child is a file in its directory (environment OMBRIX_REGISTRY), never the user's.
// Not thread-safe: one test thread drives one object.
#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

class ServerProcess {
 public:
#ifdef OMBRIX_BINARY
  ServerProcess() : ServerProcess(OMBRIX_BINARY) {}
#endif
  explicit ServerProcess(const std::string& binary);
  ~ServerProcess();

  // The TCP client port (its UDP port is port() + 4) and the TCP admin port, all free
  // on the loopback address when the object was made.
  int port() const { return port_; }
  int udpPort() const { return port_ + 4; }
  int adminPort() const { return adminPort_; }
  const TempDir& dir() const { return dir_; }

  // Writes ombrix.ini: "[server]", port=, adminPort=, then extraLines as given
  // (each ending in "\n").
  void writeSettings(const std::string& extraLines = "");
  // Writes ombrix.ini with exactly these contents.
  void writeRawSettings(const std::string& contents);
  // Without ombrix.ini (the server falls back to its defaults, ports included).
  void removeSettings();

  // An environment variable the binary gets at the next start (beside the test's own).
  void setEnvironment(const std::string& name, const std::string& value) {
    extraEnvironment_.push_back(name + "=" + value);
  }
  // The address space the binary may map at the next start (RLIMIT_AS; 0: no cap).
  void setAddressSpaceLimit(uint64_t bytes) { addressSpaceLimit_ = bytes; }
  // Arguments given to the binary at the next start (none by default).
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  // Starts the binary in the directory; false when it could not be started.
  bool start();
  bool running();
  pid_t pid() const { return pid_; }

  // Standard output (and error) read so far; reading goes on inside the waits.
  std::string output();
  std::string errors();
  // Reads standard output until it contains text; false after timeout_ms.
  bool waitForOutput(const std::string& text, int timeout_ms = 10000);
  // Reads whatever arrives within timeout_ms, then gives all of standard output.
  std::string collectOutput(int timeout_ms);

  // Writes to the server's standard input; false when it is closed.
  bool writeInput(const std::string& text);
  void closeInput();

  // True once a TCP connection to 127.0.0.1:port succeeds, within timeout_ms.
  bool waitListening(int port, int timeout_ms = 10000);

  bool signal(int sig);
  // The exit status (0-255), 128 + the signal when a signal ended it, or -1 when it
  // did not end within timeout_ms.
  int waitExit(int timeout_ms = 15000);
  // Ends the server at once (SIGKILL) and reaps it.
  void kill();

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

 private:
  // Moves what the pipes hold into the buffers, waiting at most timeout_ms for data.
  void pump(int timeout_ms);
  bool reap(int options);

  std::string binary_;
  std::vector<std::string> arguments_;
  std::vector<std::string> extraEnvironment_;
  uint64_t addressSpaceLimit_ = 0;
  TempDir dir_;
  int port_ = 0;
  int adminPort_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
};

// A port p with TCP p, TCP p + 2 and UDP p + 4 free on this machine.
int pickFreePortTriple();
// A TCP port free on this machine (below the range the system hands out on its own),
// other than the ones in avoid.
int pickFreeTcpPort(const std::vector<int>& avoid = {});
