// ReferenceProcess: the echo reference (EchoReference) run in a child process of
// ombrix-load, so that it is measured as the server is: its own process for the CPU and
// resident memory read from /proc, its own descriptor limit (the tool's, inherited), and
// none of the tool's threads on its core. Start it while the tool has no threads running
// and few descriptors open (the child closes every inherited one but its own). The
// child ends with the tool (SIGTERM at the parent's death) or at stop(). One thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

class ReferenceProcess {
 public:
  ReferenceProcess() = default;
  ~ReferenceProcess() { stop(); }

  // Forks the reference with threads loops (each its own listener on one SO_REUSEPORT
  // port and its own epoll, as a multi-threaded server at the floor would be); it
  // listens before this returns. False with a reason.
  bool start(std::string& error, int threads = 1);
  // SIGTERM and a bounded wait, then SIGKILL.
  void stop();

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  ReferenceProcess(const ReferenceProcess&) = delete;
  ReferenceProcess& operator=(const ReferenceProcess&) = delete;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
