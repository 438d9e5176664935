/*
 * Runs an accept loop on its own thread, woken through a pipe. start() opens the socket and the
 * pipe before it launches the thread, and run() polls both. stop() writes to the pipe, joins the
 * thread and only then closes the descriptors, so the loop never polls a closed one.
 */
#include "tools/client/probe_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ProbeListener::start(const sockaddr_in& address, uint16_t port, std::string& error) {
  // Ends an earlier run first: assigning to a thread that is still joinable would terminate the
  // program.
  stop();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = std::string("listen socket: ") + std::strerror(errno);
    return false;
  }
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local = address;
  local.sin_port = htons(port);
  socklen_t length = sizeof local;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    error = "cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno);
    stop();
    return false;
  }
  // Read back from the bound socket, because with port 0 the system chooses the number.
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void ProbeListener::run() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        ::close(peer);
        probes_.fetch_add(1);
      }
    }
  }
}

void ProbeListener::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    ssize_t ignored = ::write(wake_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  port_ = 0;
}
