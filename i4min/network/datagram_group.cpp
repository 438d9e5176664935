#include "i4min/network/datagram_group.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "i4min/network/socket.h"

namespace {

bool share_port(int handle, bool on) {
  int value = on ? 1 : 0;
  return ::setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &value, sizeof(value)) == 0;
}

bool bind_to(int handle, uint32_t address, uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  local.sin_port = htons(port);
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
}

// A UDP socket with SO_REUSEPORT set before its bind; null when it cannot be bound.
std::unique_ptr<i4_socket> sharing(uint32_t address, uint16_t port) {
  auto socket = std::make_unique<i4_socket>(0);
  if (socket->creation_failed() || !share_port(socket->handle(), true) ||
      !bind_to(socket->handle(), address, port))
    return nullptr;
  return socket;
}

uint16_t port_of(int handle) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace

i4_datagram_group::~i4_datagram_group() {
  for (i4_socket* socket : sockets_) delete socket;
}

bool i4_datagram_group::bind(uint16_t port, int count) {
  if (count > kMaxSockets) count = kMaxSockets;
  // The first alone, without sharing: it fails when anyone holds the port.
  auto first = std::make_unique<i4_socket>(0);
  if (first->creation_failed() || !bind_to(first->handle(), INADDR_ANY, port)) return false;
  port = port_of(first->handle());
  std::vector<std::unique_ptr<i4_socket>> more;
  if (count > 1 && port != 0 && share_port(first->handle(), true)) {
    // Set after its bind, the first socket's sharing lets the others join it.
    for (int i = 1; i < count; ++i) {
      auto socket = sharing(INADDR_ANY, port);
      if (socket == nullptr) break;
      more.push_back(std::move(socket));
    }
    // The guard, bound last: the kernel weighs a new bind against the latest socket of
    // the port first, and this one shares with no one. Connected to itself, it is
    // never picked for a datagram.
    guard_ = sharing(INADDR_LOOPBACK, port);
    bool closed = false;
    if (guard_ != nullptr && share_port(guard_->handle(), false)) {
      sockaddr_in self{};
      self.sin_family = AF_INET;
      self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      self.sin_port = htons(port);
      closed = ::connect(guard_->handle(), reinterpret_cast<const sockaddr*>(&self), sizeof(self)) == 0;
    }
    // Checked, not assumed: a process that still could join makes the port one socket's.
    if (closed) closed = sharing(INADDR_ANY, port) == nullptr && sharing(INADDR_LOOPBACK, port) == nullptr;
    if (!closed) {
      more.clear();
      guard_.reset();
      share_port(first->handle(), false);
    }
  }
  sockets_.push_back(first.release());
  for (auto& socket : more) sockets_.push_back(socket.release());
  for (i4_socket* socket : sockets_) {
    socket->set_blocking(false);
    socket->report_local_address();
  }
  return true;
}

i4_socket* i4_datagram_group::take() {
  if (sockets_.empty()) return nullptr;
  i4_socket* socket = sockets_.front();
  sockets_.erase(sockets_.begin());
  return socket;
}
