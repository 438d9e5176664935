#include "i4min/network/local_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "i4min/network/socket.h"

i4_socket* i4_listen_loopback(uint16_t port, int backlog) {
  return i4_listen_local(htonl(INADDR_LOOPBACK), port, backlog);
}

i4_socket* i4_listen_local(uint32_t address, uint16_t port, int backlog) {
  auto* socket = new i4_socket(1);
  if (socket->creation_failed()) {
    const int reason = errno;
    delete socket;
    errno = reason;
    return nullptr;
  }
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  if (::setsockopt(socket->handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(socket->handle(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::listen(socket->handle(), backlog) != 0) {
    const int reason = errno;  // the destructor's close must not replace it
    delete socket;
    errno = reason;
    return nullptr;
  }
  return socket;
}

bool i4_end_sending(i4_socket* socket) {
  // Only the sending direction is shut; the handle stays open, so the caller still has to delete
  // the socket.
  return socket != nullptr && socket->handle() >= 0 && ::shutdown(socket->handle(), SHUT_WR) == 0;
}
