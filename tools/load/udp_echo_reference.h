// UdpEchoReference: the measuring stick of ombrix-load's UDP run. In a child process
// of its own (so its CPU is read from /proc as the server's is), one thread per core
// given, each with its own socket of one loopback port (SO_REUSEPORT), reads datagrams
// with recvmmsg and answers each with `answers` datagrams of `bytes` bytes sent back
// with sendmmsg: what the kernel costs for the same traffic as a page of search
// results, with no index and no budgets. The child ends with the tool (SIGTERM at the
// parent's death) or at stop(). One thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class UdpEchoReference {
 public:
  UdpEchoReference() = default;
  ~UdpEchoReference() { stop(); }

  // Forks the reference with one reader thread pinned to each of cpus (all of them,
  // unpinned, when cpus is empty, with `threads` readers); it is bound before this returns.
  bool start(const std::vector<int>& cpus, int threads, int answers, uint32_t bytes, std::string& error);
  void stop();

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

  UdpEchoReference(const UdpEchoReference&) = delete;
  UdpEchoReference& operator=(const UdpEchoReference&) = delete;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};
