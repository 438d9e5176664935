/*
 * Makes a listening socket on a random port and then connects to it once. No accept() follows,
 * since taking that connection out of the queue would free its place. Both sockets stay open until
 * the destructor.
 */
#include "tools/load/hanging_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

HangingListener::~HangingListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

bool HangingListener::open(std::string& error) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> range(10000, 32000);
  // A port that is taken costs one attempt; port_ stays 0 until both bind() and listen() have
  // worked.
  for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(range(random)));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 0) == 0) {
      listener_ = fd;
      port_ = ntohs(address.sin_port);
    } else {
      ::close(fd);
    }
  }
  if (port_ == 0) {
    error = "no port for the hanging listener";
    return false;
  }
  // One connection completes into the queue of 0 and fills it.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  if (filler_ < 0 ||
      (::connect(filler_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    error = std::string("hanging listener: ") + std::strerror(errno);
    return false;
  }
  // The connect runs in the background, so up to 5 seconds are allowed for it to become writable,
  // and SO_ERROR then tells whether it succeeded.
  pollfd p{filler_, POLLOUT, 0};
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::poll(&p, 1, 5000) != 1 || ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 ||
      failure != 0) {
    error = "hanging listener: its own connection did not complete";
    return false;
  }
  return true;
}
