// ProbeListener: a TCP listener on the client's announced port, so that the server's
// reachability test at login connects and the client gets a high ID. Its own thread
// accepts every probe and closes it at once until stop(). Bound to one local address
// only (the one the client's server connection uses). start/stop from one thread.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

class ProbeListener {
 public:
  ProbeListener() = default;
  ~ProbeListener() { stop(); }

  // Listens on address:port (port 0 picks a free one); false with a reason.
  bool start(const sockaddr_in& address, uint16_t port, std::string& error);
  void stop();
  bool running() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int probesAccepted() const { return probes_.load(); }

  ProbeListener(const ProbeListener&) = delete;
  ProbeListener& operator=(const ProbeListener&) = delete;

 private:
  void run();

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> probes_{0};
};
