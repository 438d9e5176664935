// Loopback helpers of the network tests: listeners bound to 127.0.0.1 on a free port
// and connected TCP pairs. Every socket is owned by the returned object.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "i4min/network/address.h"
#include "i4min/network/socket.h"

namespace loopback {

constexpr uint32_t kIp = 0x0100007F;  // 127.0.0.1 as held in the 32-bit field

inline i4_ip_address address(uint16_t port) { return i4_ip_address(kIp, port); }

inline uint16_t port_of(i4_socket& socket) {
  std::unique_ptr<i4_ip_address> local(socket.local_address());
  return local->port();
}

// A TCP (type 1) or UDP socket bound to 127.0.0.1 on a free port; TCP ones listen.
inline std::unique_ptr<i4_socket> bound(int type = 1) {
  auto socket = std::make_unique<i4_socket>(type);
  if (socket->creation_failed()) return nullptr;
  i4_ip_address any = address(0);
  const sockaddr_in& local = any.sockaddr();
  if (::bind(socket->handle(), reinterpret_cast<const ::sockaddr*>(&local), sizeof(local)) != 0)
    return nullptr;
  if (type == 1 && ::listen(socket->handle(), 16) != 0) return nullptr;
  return socket;
}

inline bool connect_to(i4_socket& socket, uint16_t port) {
  i4_ip_address target = address(port);
  const sockaddr_in& to = target.sockaddr();
  return ::connect(socket.handle(), reinterpret_cast<const ::sockaddr*>(&to), sizeof(to)) == 0;
}

struct pair {
  std::unique_ptr<i4_socket> client;
  std::unique_ptr<i4_socket> server;
};

// A connected TCP pair, both ends non-blocking.
inline pair connected_pair() {
  pair result;
  auto listener = bound(1);
  if (listener == nullptr) return result;
  auto client = std::make_unique<i4_socket>(1);
  if (!connect_to(*client, port_of(*listener))) return result;
  i4_socket* accepted = nullptr;
  if (!listener->accept(accepted)) return result;
  result.client = std::move(client);
  result.server.reset(accepted);
  result.client->set_blocking(false);
  result.server->set_blocking(false);
  return result;
}

}  // namespace loopback
