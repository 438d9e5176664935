// The network manager: the one factory of addresses, sockets and socket sets. One
// instance per process, reached through i4_get_network(). Owns its proxy settings.
#pragma once
#include <atomic>
#include <cstdint>

#include "i4min/string/string.h"
#include "i4min/thread/critical_section.h"

class i4_address;
class i4_ip_address;
class i4_socket;
class i4_socket_set;

struct i4_proxy_settings {
  int type = 0;  // 0 none, 1 SOCKS4, 2 SOCKS5, 3 HTTPS
  i4_string server;
  int32_t port = 0;
  i4_string user;
  i4_string password;              // never printed or logged
  i4_address* resolved = nullptr;  // owned, resolved on first use
  i4_proxy_settings() = default;
  i4_proxy_settings(const i4_proxy_settings& other);
  i4_proxy_settings& operator=(const i4_proxy_settings&) = delete;
  ~i4_proxy_settings();
};

struct i4_local_host {
  i4_string name;
  int alias_count = 0;
  i4_string* aliases = nullptr;  // new[]
  int address_count = 0;
  i4_ip_address** addresses = nullptr;  // new[] of owned addresses
  i4_local_host() = default;
  i4_local_host(const i4_local_host&) = delete;
  i4_local_host& operator=(const i4_local_host&) = delete;
  ~i4_local_host();
};

class i4_network {
 public:
  virtual const char* name() = 0;
  virtual i4_socket_set* create_set() = 0;
  virtual i4_address* resolve(const i4_string& name, uint16_t port = 0, int flags = 0) = 0;
  virtual i4_socket* connect(i4_address* address, int type, bool wait) = 0;
  virtual void local_host(i4_local_host& out) = 0;
  // A socket of type (1 stream, 0 datagram) bound to local_ip:port (local_ip as in
  // sin_addr.s_addr; 0: every interface). Only a stream socket shares its port with
  // sockets left in TIME_WAIT (SO_REUSEADDR); a datagram socket never shares one. Null
  // on failure, errno saying why.
  virtual i4_socket* listen(uint16_t port, int timeout_ms, int type, i4_address* target,
                            uint32_t local_ip = 0) = 0;
  virtual ~i4_network() = default;
};

// The TCP/IP manager. Null settings: read from the registry stand-in.
class i4_tcpip_network : public i4_network {
 public:
  explicit i4_tcpip_network(const i4_proxy_settings* settings = nullptr);
  ~i4_tcpip_network() override;
  const char* name() override { return "TCP/IP"; }
  i4_socket_set* create_set() override;
  i4_address* resolve(const i4_string& name, uint16_t port = 0, int flags = 0) override;
  i4_socket* connect(i4_address* address, int type, bool wait) override;
  void local_host(i4_local_host& out) override;
  i4_socket* listen(uint16_t port, int timeout_ms, int type, i4_address* target,
                    uint32_t local_ip = 0) override;

  void set_proxy_settings(const i4_proxy_settings& settings);
  const i4_proxy_settings& proxy_settings() const { return *proxy_; }
  // Copies of the proxy user name and password (null when not set), under the lock.
  void proxy_credentials(i4_string& user, i4_string& password);

 private:
  // The proxy server's address, resolved on first use; the caller holds section_.
  i4_address* proxy_server_locked();

  i4_proxy_settings* proxy_;
  i4_critical_section section_;
  std::atomic<int> proxyType_{0};  // proxy_->type, readable without the lock
};

// Resolution on this machine: dotted text without a lookup, else the first IPv4
// address of the name; port 0. Null when the name is null or unknown.
i4_ip_address* i4_resolve_locally(const char* name);

i4_network* i4_get_network();
void i4_set_network(i4_network* network);  // deletes the one held before
