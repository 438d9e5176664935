/*
 * Sends a short datagram holding a random number and waits until an answer repeats that number,
 * with the waiting time divided among the tries. A single connected socket serves all tries and is
 * closed before either result is returned.
 */
#include "tools/client/udp_status.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "tools/client/frame_socket.h"

namespace {

// Lowest byte first: 01 02 00 00 gives 513. The top byte is cast before its shift because, as an
// int, a value from 0x80 up would run into the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

bool queryUdpStatus(const std::string& host, uint16_t udpPort, int timeoutMs, ServerStatus& out,
                    std::string& error, int tries) {
  sockaddr_in address;
  if (!resolveIpv4(host, udpPort, address, error)) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no address and
  // datagrams from other senders are not delivered.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = std::string("udp socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::random_device random;
  uint32_t value = static_cast<uint32_t>(random());
  uint8_t query[6] = {0xE3,
                      kUdpStatusQuery,
                      static_cast<uint8_t>(value),
                      static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16),
                      static_cast<uint8_t>(value >> 24)};
  if (tries < 1) tries = 1;
  bool answered = false;
  // All tries send the same value, so a late answer to an earlier one still counts.
  for (int attempt = 0; attempt < tries && !answered; ++attempt) {
    if (::send(fd, query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) continue;
    // Whole milliseconds: 1000 over 3 tries gives 333 each. A failed send uses up its try without
    // waiting.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs / tries);
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // A timeout or an interrupted wait goes back to the deadline check, which ends the try.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t answer[3072];
      ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      // The long form (a server with large files on) adds fields after these.
      if (n >= 14 && answer[0] == 0xE3 && answer[1] == kUdpStatusAnswer && le32(answer + 2) == value) {
        // After 2 header bytes and the 4-byte echo, users start at offset 6 and files at 10, hence
        // the minimum of 14.
        out.clients = le32(answer + 6);
        out.files = le32(answer + 10);
        answered = true;
        break;
      }
    }
  }
  ::close(fd);
  if (!answered) error = "no status answer from " + host + ":" + std::to_string(udpPort);
  return answered;
}
