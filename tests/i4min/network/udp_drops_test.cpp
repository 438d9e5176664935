// The kernel's drop count of a UDP port, read back after overflowing a socket that
// nobody reads.
#include "i4min/network/udp_drops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(UdpDrops, CountsWhatAFullReceiveQueueDroppedAtThatPortOnly) {
  const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(quiet, 0);
  // Small enough to overflow soon: Linux doubles the value to 8192 bytes of buffer, while the loop
  // below sends 200 datagrams of 1000 bytes, 200000 in total.
  int small = 4096;
  ::setsockopt(quiet, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // sin_port stays 0, so bind lets the kernel pick a free port; getsockname then writes that port
  // into address, which sendto uses as well.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t port = ntohs(address.sin_port);
  // Read before anything is sent, so that a count above 0 later comes from the datagrams below.
  EXPECT_EQ(i4_udp_drops(port), 0u);

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  const char payload[1000] = {};
  for (int i = 0; i < 200; ++i)
    ::sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  EXPECT_GT(i4_udp_drops(port), 0u);
  EXPECT_EQ(i4_udp_drops(static_cast<uint16_t>(port + 1)), 0u) << "another port's count is not ours";
  ::close(sender);
  ::close(quiet);
}
