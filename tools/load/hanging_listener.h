// HangingListener: a port that takes no connections and refuses none. It listens on
// every loopback address with a backlog of 0 and one connection of its own that it
// never accepts, so its accept queue is full and the kernel drops every further SYN: a
// connect to it neither succeeds nor fails until the connecting side gives up. Logins
// that announce this port hold the server's reachability test for its whole time
// limit. The port is below 32768 (the server reads an announced port as signed 16
// bits). One thread.
#pragma once
#include <cstdint>
#include <string>

class HangingListener {
 public:
  HangingListener() = default;
  ~HangingListener();

  // False with a reason when no port could be had or the queue did not fill.
  bool open(std::string& error);
  uint16_t port() const { return port_; }

  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

 private:
  int listener_ = -1;
  int filler_ = -1;  // the connection that fills the accept queue
  uint16_t port_ = 0;
};
