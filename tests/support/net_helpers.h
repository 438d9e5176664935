// Small helpers for tests of sockets, frames and the pool: a network manager without a
// proxy, bounded waits, connected socket pairs, frame bytes and raw reads with a
// deadline. For tests only; every wait is bounded and stops by itself.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class i4_socket;

// Installs a TCP/IP network manager with no proxy when none is set.
void useTestNetwork();

// Polls cond every few milliseconds until it holds or timeout_ms passed.
bool waitFor(const std::function<bool()>& cond, int timeout_ms = 5000);

// A connected pair of stream sockets: one end as a non-blocking i4_socket for the code
// under test, the other as a raw descriptor the test drives.
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  // The code's end; the caller owns it from here (once).
  i4_socket* take();
  int peer() const { return peer_; }
  // Shrinks the kernel buffers of both ends (to make large frames go in steps).
  void shrinkBuffers(int bytes);
  void closePeer();

  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

 private:
  int mine_ = -1;
  int peer_ = -1;
  i4_socket* socket_ = nullptr;
};

// The bytes of a TCP frame: marker, 32-bit length, opcode, body.
std::string frameBytes(uint8_t opcode, const std::string& body);
// The bytes of a frame header declaring length (no body).
std::string frameHeader(uint32_t length, uint8_t marker = 0xE3);

// Writes all bytes to a blocking or non-blocking descriptor within timeout_ms.
bool writeAll(int fd, const std::string& bytes, int timeout_ms = 5000);
// Reads until count bytes arrived, the peer closed or timeout_ms passed.
std::string readBytes(int fd, size_t count, int timeout_ms = 5000);
// True when the peer closed the descriptor's connection within timeout_ms (data that
// arrives first is discarded into *seen when given).
bool waitClosed(int fd, int timeout_ms = 5000, std::string* seen = nullptr);
// A TCP connection to 127.0.0.1:port (blocking descriptor), or -1.
int connectLoopback(uint16_t port);
// The same from the loopback address from (bound before the connect).
int connectLoopback(uint16_t port, const char* from);
// The local port an i4_socket is bound to.
uint16_t localPort(i4_socket* socket);
