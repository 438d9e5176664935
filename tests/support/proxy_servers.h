// Real proxies from the system's packages for the tunnel integration tests: an HTTP
// CONNECT proxy (tinyproxy) and a SOCKS4/SOCKS5 proxy (danted), each started on a free
// loopback port with its own configuration in a temporary folder, and stopped (its own
// process group, by id) when the object goes. Missing packages are installed with
// apt-get when the tests run as root; otherwise start() says why it cannot run, and the
// test skips with that reason. For tests only; one thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class TempDir;

class ProxyServer {
 public:
  enum Kind { kHttpConnect, kSocks };

  ProxyServer(Kind kind, std::string user = "", std::string password = "");
  ~ProxyServer();

  // Installs when needed, writes the configuration and starts the proxy; true once it
  // accepts connections. On false, why() names the reason.
  bool start();
  const std::string& why() const { return why_; }
  uint16_t port() const { return port_; }
  // The proxy's own log, for failure messages.
  std::string log() const;

  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

 private:
  bool ensure_program();
  bool ensure_socks_user();
  std::string configuration() const;
  void stop();

  Kind kind_;
  std::string user_;
  std::string password_;
  std::string why_;
  std::unique_ptr<TempDir> dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A fresh random password (hex), for proxy accounts made by the tests.
std::string randomProxyPassword();

// The account the SOCKS proxy checks user names against (a system account made for
// the tests, with a password set at each start).
extern const char* const kSocksTestUser;
