// EchoReference: the measuring stick of ombrix-load. A minimal one-thread epoll loop
// on a free loopback port that answers every frame of the server's framing (marker
// 0xE3, u32 little-endian length, body) with the same frame, so the same swarm can be
// run against it and against the server and the two rows read side by side. It does
// nothing else: no login, no index, no broadcasts. A frame with another marker or a
// length of 0 or above 8 MiB closes that connection.
// Owned by one thread; serve() runs the loop on the calling thread until stop() (any
// thread, or a signal handler) asks it to end.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EchoReference {
 public:
  EchoReference() = default;
  ~EchoReference();

  // Listens on 127.0.0.1 at port (0: a free one) with the system's largest backlog;
  // shared: the port is open to other loops of this kind (SO_REUSEPORT), each with its
  // own listener, so that the kernel deals the connections out over them. False with a
  // reason.
  bool open(std::string& error, uint16_t port = 0, bool shared = false);
  uint16_t port() const { return port_; }
  int listenerFd() const { return listener_; }
  int epollFd() const { return epoll_; }

  // Accepts, reads and echoes until stop(). The loop wakes at least every 100 ms.
  void serve();
  // Ends serve() within its next wake-up. Async-signal-safe.
  void stop() { stopping_.store(true); }

  // Connections open now (read by the loop's thread, or after serve() returned).
  int connections() const { return connections_; }

  EchoReference(const EchoReference&) = delete;
  EchoReference& operator=(const EchoReference&) = delete;

 private:
  // One connection: bytes read but not yet a whole frame, and bytes of echoed frames the
  // socket has not taken yet.
  struct Peer {
    int fd = -1;
    bool writing = false;
    std::string in;
    std::string out;
    size_t outSent = 0;
  };
  void acceptAll();
  // Reads what is there, echoes every whole frame, writes what the socket takes.
  void onReadable(Peer* peer);
  void flush(Peer* peer);
  void closePeer(Peer* peer);

  int listener_ = -1;
  int epoll_ = -1;
  uint16_t port_ = 0;
  int connections_ = 0;
  std::vector<std::unique_ptr<Peer>> peers_;  // by descriptor; null where none is open
  std::atomic<bool> stopping_{false};
};
