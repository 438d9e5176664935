#include "i4min/network/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/network/address.h"
#include "i4min/network/proxy_settings.h"
#include "i4min/network/proxy_socket.h"
#include "i4min/network/socket.h"
#include "i4min/network/socket_set.h"

namespace {

// Longest queue of peers waiting to be accepted: the kernel cuts any value down to its
// own maximum (net.core.somaxconn), so a burst of peers is limited by that alone.
constexpr int kListenBacklog = 65535;

bool is_loopback(uint32_t ip) { return (ip & 0xFF) == 127; }  // first number 127

// A blocking connect; an interrupted one goes on in the kernel, so its outcome is
// waited for rather than retried.
bool connect_blocking(int handle, const sockaddr_in& target) {
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) return true;
  if (errno != EINTR) return false;
  pollfd entry{handle, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  // poll() ends on failure as well as on success; SO_ERROR holds the outcome, 0 meaning connected.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0;
}

// The first non-loopback IPv4 address of an interface that is up, or 0.
uint32_t first_interface_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* entry = list; entry != nullptr && found == 0; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    uint32_t ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    if (ip != 0 && !is_loopback(ip)) found = ip;
  }
  ::freeifaddrs(list);
  return found;
}

std::atomic<i4_network*> g_network{nullptr};

// Deletes the process's manager when the process exits.
struct network_holder {
  // The pointer is emptied before the delete, so a later i4_get_network() returns null instead of
  // a dead manager.
  ~network_holder() { delete g_network.exchange(nullptr); }
} g_network_holder;

}  // namespace

i4_ip_address* i4_resolve_locally(const char* name) {
  if (name == nullptr) return nullptr;
  char buffer[256];
  std::strncpy(buffer, name, sizeof(buffer) - 1);
  buffer[sizeof(buffer) - 1] = 0;
  in_addr numeric{};
  if (::inet_pton(AF_INET, buffer, &numeric) == 1) return new i4_ip_address(numeric.s_addr, 0);
  addrinfo hints{};
  // Restricting the lookup to AF_INET is what allows ai_addr to be read as a sockaddr_in below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(buffer, nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;
  uint32_t ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return new i4_ip_address(ip, 0);
}

// The cached address is cloned because both records delete their own.
i4_proxy_settings::i4_proxy_settings(const i4_proxy_settings& other)
    : type(other.type),
      server(other.server),
      port(other.port),
      user(other.user),
      password(other.password),
      resolved(other.resolved != nullptr ? other.resolved->clone() : nullptr) {}

i4_proxy_settings::~i4_proxy_settings() { delete resolved; }

i4_local_host::~i4_local_host() {
  delete[] aliases;
  for (int i = 0; i < address_count; ++i) delete addresses[i];
  delete[] addresses;
}

// A given record is copied and stays the caller's; without one the settings come from the key
// file. The manager deletes its own record in either case.
i4_tcpip_network::i4_tcpip_network(const i4_proxy_settings* settings)
    : proxy_(settings != nullptr ? new i4_proxy_settings(*settings) : read_proxy_settings()) {
  proxyType_ = proxy_->type;
}

i4_tcpip_network::~i4_tcpip_network() { delete proxy_; }

void i4_tcpip_network::set_proxy_settings(const i4_proxy_settings& settings) {
  // Copied before the lock is taken, so the locked part covers the swap alone. Connections under
  // way go on with the address they copied earlier.
  auto* copy = new i4_proxy_settings(settings);
  i4_lock guard(section_);
  delete proxy_;
  proxy_ = copy;
  proxyType_ = copy->type;
}

// Taking both under one lock keeps user and password from the same record even while
// set_proxy_settings() runs.
void i4_tcpip_network::proxy_credentials(i4_string& user, i4_string& password) {
  i4_lock guard(section_);
  user = proxy_->user;
  password = proxy_->password;
}

i4_socket_set* i4_tcpip_network::create_set() { return new i4_socket_set(); }

// The port argument is not used: the address comes back with port 0, and the caller sets the port
// before connecting.
i4_address* i4_tcpip_network::resolve(const i4_string& name, uint16_t, int) {
  if (name.is_null()) return nullptr;
  const int type = proxyType_;
  // SOCKS5 and HTTPS proxies take a name; the proxy resolves it.
  if (type == 2 || type == 3) return new i4_host_address(name.c_str(), 0);
  return i4_resolve_locally(name.c_str());
}

// A failed lookup leaves resolved null, so the next call tries again; a success is kept until the
// settings are replaced. The record owns the returned address, so it must not be used after
// section_ is released.
i4_address* i4_tcpip_network::proxy_server_locked() {
  if (proxy_->resolved == nullptr) {
    i4_ip_address* address = i4_resolve_locally(proxy_->server.c_str());
    if (address != nullptr) address->set_port(static_cast<uint16_t>(proxy_->port));
    proxy_->resolved = address;
  }
  return proxy_->resolved;
}

i4_socket* i4_tcpip_network::connect(i4_address* address, int type, bool wait) {
  if (address == nullptr) return nullptr;
  // The settings are read under the lock; the connect itself runs without it, so that
  // logins' reachability tests on several workers never queue behind one another.
  bool tunnel;
  int proxyType;
  sockaddr_in to{};
  std::string name;
  uint16_t port = 0;
  {
    i4_lock guard(section_);
    // The proxies tunnel TCP only; datagrams always go out directly.
    proxyType = proxy_->type;
    // start_state() gives kFailed for a type without a tunnel, such as 0, and the connection is
    // then made directly.
    tunnel = type == 1 && i4_proxy_socket::start_state(proxyType) != i4_proxy_socket::kFailed;
    auto* target = dynamic_cast<i4_ip_address*>(tunnel ? proxy_server_locked() : address);
    if (target == nullptr) return nullptr;
    // Copied out because another thread may replace the settings, and with them the proxy's
    // address, once the lock is released.
    to = target->sockaddr();
    port = target->port();
    if (!tunnel && target->host_name() != nullptr && target->ip() == 0) name = target->host_name();
  }
  // A name meant for a proxy (a datagram target, or settings changed since) is
  // resolved here, so nothing is ever sent to 0.0.0.0.
  if (!name.empty()) {
    std::unique_ptr<i4_ip_address> named(i4_resolve_locally(name.c_str()));
    if (named == nullptr) return nullptr;
    named->set_port(port);
    to = named->sockaddr();
  }
  auto* socket = new i4_socket(type);
  if (socket->creation_failed()) {
    delete socket;
    return nullptr;
  }
  // In the non-blocking case the connect is normally still in progress on return, so its result is
  // ignored; the caller learns the outcome by waiting on the socket.
  if (!wait) {
    socket->set_blocking(false);
    (void)::connect(socket->handle(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  } else if (!connect_blocking(socket->handle(), to)) {
    delete socket;
    return nullptr;
  }
  if (!tunnel) return socket;

  // The wrapper takes over the handle and deletes socket. Without wait, the handshake has not
  // begun yet: the caller's own wait() calls carry it out.
  auto* wrapped = new i4_proxy_socket(this, socket, i4_proxy_socket::start_state(proxyType), false, address);
  // A failed handshake reports I4_EXCEPTIONAL, which is not in this mask, so a failure and the end
  // of the 15 seconds both give 0.
  if (wait && wrapped->wait(I4_WRITABLE, 15000, nullptr) == 0) {
    delete wrapped;
    return nullptr;
  }
  return wrapped;
}

i4_socket* i4_tcpip_network::listen(uint16_t port, int timeout_ms, int type, i4_address* target) {
  auto* socket = new i4_socket(type);
  if (socket->creation_failed()) {
    delete socket;
    return nullptr;
  }
  if (type == 1 && i4_proxy_socket::start_state(proxyType_) != i4_proxy_socket::kFailed) {
    i4_lock guard(section_);
    auto* server = dynamic_cast<i4_ip_address*>(proxy_server_locked());
    if (server == nullptr) {
      delete socket;
      return nullptr;
    }
    const sockaddr_in& to = server->sockaddr();
    socket->set_blocking(false);
    (void)::connect(socket->handle(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // An HTTPS proxy cannot take calls on our behalf: such a tunnel fails at once.
    const int start =
        proxy_->type == 3 ? i4_proxy_socket::kFailed : i4_proxy_socket::start_state(proxy_->type);
    auto* wrapped = new i4_proxy_socket(this, socket, start, true, target);
    wrapped->wait(I4_READABLE, timeout_ms, nullptr);
    if (wrapped->state() == i4_proxy_socket::kFailed) {
      delete wrapped;
      return nullptr;
    }
    return wrapped;
  }
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  // A TCP door may listen again at once after a restart; a UDP port is never shared
  // (address reuse would let a second process bind it and take part of its datagrams).
  if ((type == 1 && ::setsockopt(socket->handle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
      ::bind(socket->handle(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      (type == 1 && ::listen(socket->handle(), kListenBacklog) != 0)) {
    delete socket;
    return nullptr;
  }
  return socket;
}

void i4_tcpip_network::local_host(i4_local_host& out) {
  char host[256];
  if (::gethostname(host, sizeof(host)) != 0) return;
  host[sizeof(host) - 1] = 0;

  // Everything is gathered first, so out keeps its old content when nothing is found.
  std::vector<uint32_t> ips;
  i4_string name = host;
  bool resolved = false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
    resolved = true;
    if (found != nullptr && found->ai_canonname != nullptr) name = found->ai_canonname;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      uint32_t ip = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
      bool seen = false;
      for (uint32_t known : ips) seen = seen || known == ip;
      if (!seen && !is_loopback(ip)) ips.push_back(ip);
    }
    ::freeaddrinfo(found);
  }
  // A host name that maps to loopback only says nothing to peers; take an interface.
  if (ips.empty()) {
    uint32_t ip = first_interface_address();
    if (ip != 0) ips.push_back(ip);
  }
  if (!resolved && ips.empty()) return;

  // out may hold an earlier result, whose arrays and addresses are freed before the new ones go
  // in.
  delete[] out.aliases;
  out.aliases = nullptr;
  out.alias_count = 0;
  for (int i = 0; i < out.address_count; ++i) delete out.addresses[i];
  delete[] out.addresses;
  out.addresses = nullptr;
  out.address_count = 0;

  out.name = name;
  if (!ips.empty()) {
    out.address_count = static_cast<int>(ips.size());
    out.addresses = new i4_ip_address*[ips.size()];
    for (size_t i = 0; i < ips.size(); ++i) out.addresses[i] = new i4_ip_address(ips[i], 0);
  }
}

i4_network* i4_get_network() { return g_network.load(); }

void i4_set_network(i4_network* network) {
  i4_network* old = g_network.exchange(network);
  // Setting the manager already held must not delete it.
  if (old != network) delete old;
}
