// A TCP socket tunnelled through a SOCKS4, SOCKS5 or HTTPS (CONNECT) proxy. Its wait()
// drives the proxy handshake as a state machine; read and write move data only once
// the tunnel is established (state 14). Made by the network manager's connect and
// listen; whoever gets it owns it. It keeps an owned copy of the target address and
// refers to the manager (not owned) for the proxy's user name and password. One thread
// at a time.
#pragma once
#include <cstdint>

#include "i4min/network/socket.h"

class i4_address;
class i4_network;

class i4_proxy_socket : public i4_socket {
 public:
  enum : int {
    kHttpsConnect = 0,
    kHttpsResponse = 2,
    kSocks4Request = 3,
    kSocks4Reply = 4,
    kSocks4Accept = 5,
    kSocks5Greeting = 6,
    kSocks5Method = 7,
    kSocks5AuthReply = 8,
    kSocks5Request = 9,
    kSocks5Reply = 10,
    kSocks5Accept = 11,
    kAccepted = 12,
    kFailed = 13,
    kEstablished = 14,
  };

  // Takes over plain's handle and deletes plain; copies target (which may be null).
  i4_proxy_socket(i4_network* network, i4_socket* plain, int state, bool listen, i4_address* target);
  ~i4_proxy_socket() override;

  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  uint32_t write_pair(const void* first, uint32_t first_count, const void* second,
                      uint32_t second_count) override;
  // Runs the handshake within the timeout (0 or less: no limit). Gives mask & 4 on
  // failure, mask & 2 when a SOCKS reply established the tunnel, mask & 1 when a
  // listening tunnel got its connection, else a readiness test once established.
  uint32_t wait(uint32_t mask, int timeout_ms, i4_progress* progress = nullptr) override;

  // Waits without limit for the proxy to hand over an incoming connection: a new
  // blocking socket and a copy of the peer's address as the proxy reported it.
  virtual bool accept_tunnel(i4_socket*& out, i4_address*& address);
  // A copy of the target address (after a SOCKS reply: what the proxy reported).
  virtual i4_address* tunnel_address();

  int state() const { return state_; }
  bool is_listen() const { return listen_; }
  // The first state for a proxy type: SOCKS4 3, SOCKS5 6, HTTPS 0; failed otherwise.
  static int start_state(int proxy_type);

  static constexpr uint32_t kResponseBytes = 1024;

 private:
  struct pace;  // the time limit and progress of one wait call

  bool await(uint32_t condition, pace& limit);
  bool send_all(const void* bytes, uint32_t count);
  bool receive_all(uint8_t* bytes, uint32_t count, pace& limit);
  int send_connect_request();
  int read_response_head(pace& limit);
  int send_socks4_request();
  bool read_socks4_reply(pace& limit);
  int answer_socks5_method(pace& limit);
  int send_socks5_request();
  bool read_socks5_reply(pace& limit);
  void store_reply_address(const uint8_t* ip, const uint8_t* port);
  const char* target_name() const;

  char response_[kResponseBytes];
  uint32_t responseCount_ = 0;
  bool listen_;
  i4_address* target_;  // owned, may be null
  i4_network* network_;
  uint16_t listenPort_ = 0;
  int state_;
};
