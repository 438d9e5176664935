#include "support/net_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll takes a negative timeout as waiting forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void useTestNetwork() {
  if (i4_get_network() != nullptr) return;
  i4_proxy_settings none;
  i4_set_network(new i4_tcpip_network(&none));
}

bool waitFor(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked before the clock, so the condition is tried at least once even with a timeout of 0.
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

SocketPair::SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  mine_ = fds[0];
  peer_ = fds[1];
  ::fcntl(mine_, F_SETFL, ::fcntl(mine_, F_GETFL) | O_NONBLOCK);
  // Only this end was made non-blocking; the peer's end stays blocking.
  socket_ = new i4_socket(mine_, 1);
}

SocketPair::~SocketPair() {
  delete socket_;  // null once taken
  closePeer();
}

// Hands the socket over to the caller, who must delete it; the destructor then finds null and
// leaves it alone.
i4_socket* SocketPair::take() {
  i4_socket* s = socket_;
  socket_ = nullptr;
  return s;
}

// With small buffers on both ends a writer soon meets a full socket, without megabytes of test
// data.
void SocketPair::shrinkBuffers(int bytes) {
  for (int fd : {mine_, peer_}) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
}

void SocketPair::closePeer() {
  if (peer_ >= 0) ::close(peer_);
  // Marks the end as closed, so that the destructor's call after an earlier closePeer() does not
  // close a descriptor number that may be in use again.
  peer_ = -1;
}

std::string frameHeader(uint32_t length, uint8_t marker) {
  std::string out(1, static_cast<char>(marker));
  // Lowest byte first: a length of 300 is sent as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  return out;
}

std::string frameBytes(uint8_t opcode, const std::string& body) {
  return frameHeader(static_cast<uint32_t>(body.size() + 1)) + static_cast<char>(opcode) + body;
}

bool writeAll(int fd, const std::string& bytes, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p{fd, POLLOUT, 0};
    if (msLeft(deadline) == 0) return false;
    ::poll(&p, 1, msLeft(deadline));
  }
  return true;
}

// Gives back what arrived, so a result shorter than count means a timeout, a close or an error.
std::string readBytes(int fd, size_t count, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) break;
    // Never asks for more than is still missing, so bytes after the first count stay in the socket
    // for the next read.
    size_t want = count - out.size() < sizeof(buffer) ? count - out.size() : sizeof(buffer);
    ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Data that arrives before the close is read away, and added to seen if given, since the end of
// the stream shows only after it.
bool waitClosed(int fd, int timeout_ms, std::string* seen) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return true;  // reset by the peer
    }
    if (seen != nullptr) seen->append(buffer, static_cast<size_t>(n));
  }
}

int connectLoopback(uint16_t port) { return connectLoopback(port, nullptr); }

// A given from address is bound first, so the server sees the connection coming from there, say
// 127.0.0.2. The port is left at 0 for the kernel to choose.
int connectLoopback(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t localPort(i4_socket* socket) {
  i4_ip_address* local = socket->local_address();
  uint16_t port = local->port();
  // local_address() hands over an object that the caller has to delete, so the port is copied out
  // first.
  delete local;
  return port;
}
