// The proxy handshake against fuzzed replies: a tunnel (SOCKS4, SOCKS5 with or without
// a user name, or HTTPS CONNECT; connecting or listening) over one end of a socket
// pair whose other end has already sent the input and closed its writing side. Its
// wait must come back, and, since no more bytes can come, the tunnel must end
// established, accepted or failed, never waiting on. An established SOCKS4 tunnel must
// hand over exactly the bytes after its 8-byte reply.
//
// Input: a byte choosing the proxy (bits 0-1: SOCKS4, SOCKS5, SOCKS5 with credentials,
// HTTPS; bit 2: a listening tunnel), then the proxy's replies.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/proxy_socket.h"
#include "i4min/network/socket.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxReplies = 4096;  // what one socket buffer surely takes at once

bool terminal(int state) {
  return state == i4_proxy_socket::kEstablished || state == i4_proxy_socket::kAccepted ||
         state == i4_proxy_socket::kFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size < 1 || size > kMaxReplies + 1) return 0;
  const int kind = data[0] & 3;
  const bool listening = (data[0] & 4) != 0;
  const std::string replies(reinterpret_cast<const char*>(data + 1), size - 1);

  i4_proxy_settings settings;
  settings.type = kind == 0 ? 1 : (kind == 3 ? 3 : 2);
  settings.server = "127.0.0.1";
  settings.port = 1080;
  if (kind == 2) {
    settings.user = "user";
    settings.password = "password";
  }
  i4_tcpip_network network(&settings);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  // The peer's bytes are all there before the handshake starts; then it stops sending.
  size_t sent = 0;
  while (sent < replies.size()) {
    const ssize_t n = ::send(pair[1], replies.data() + sent, replies.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);

  i4_ip_address target(10u | (1u << 8) | (2u << 16) | (3u << 24), 0x1235);
  auto* plain = new i4_socket(pair[0], 1);
  auto tunnel = std::make_unique<i4_proxy_socket>(
      &network, plain, i4_proxy_socket::start_state(settings.type), listening, listening ? nullptr : &target);
  // A listening tunnel takes two replies (bound, then the call): one wait each.
  for (int i = 0; i < 2 && !terminal(tunnel->state()); ++i) tunnel->wait(7, 200);
  FUZZ_CHECK(terminal(tunnel->state()));

  if (kind == 0 && !listening && tunnel->state() == i4_proxy_socket::kEstablished && sent == replies.size()) {
    FUZZ_CHECK(replies.size() >= 8);
    std::string through;
    char buffer[512];
    for (int i = 0; i < 64; ++i) {
      const uint32_t n = tunnel->read(buffer, sizeof buffer);
      if (n == 0 || n == I4_SOCKET_ERROR) break;
      through.append(buffer, n);
    }
    FUZZ_CHECK(through == replies.substr(8));
  }
  ::close(pair[1]);
  return 0;
}
