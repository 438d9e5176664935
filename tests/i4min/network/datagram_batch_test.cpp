// The batched datagram calls over loopback: an inbox reading many datagrams in one call,
// an outbox sending many, and a group of sockets sharing one port among themselves alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "i4min/network/datagram_group.h"
#include "i4min/network/datagram_inbox.h"
#include "i4min/network/datagram_outbox.h"
#include "loopback.h"

namespace {

uint32_t ip(int a, int b, int c, int d) { return static_cast<uint32_t>(a | b << 8 | c << 16 | d << 24); }

// A plain UDP socket bound to address (first number in the lowest byte) on a free port.
int boundAt(uint32_t address, uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = address;
  local.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in target(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  return to;
}

void sendFrom(int fd, const std::string& bytes, uint32_t address, uint16_t port) {
  const sockaddr_in to = target(address, port);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

uint16_t portOf(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return ntohs(local.sin_port);
}

// Everything waiting on fd: bytes and the address each came from.
std::vector<std::pair<uint32_t, std::string>> drain(int fd) {
  std::vector<std::pair<uint32_t, std::string>> got;
  char buffer[8192];
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) break;
    got.emplace_back(from.sin_addr.s_addr, std::string(buffer, static_cast<size_t>(n)));
  }
  return got;
}

TEST(DatagramInbox, ReadsWhatWaitsInBatchesWithSendersAndLocalAddresses) {
  auto door = std::make_unique<i4_socket>(0);
  const sockaddr_in any = target(0, 0);
  ASSERT_EQ(::bind(door->handle(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  ASSERT_TRUE(door->report_local_address());
  const uint16_t port = portOf(door->handle());
  i4_datagram_inbox inbox(4, 16);
  EXPECT_EQ(inbox.receive(*door), 0) << "nothing waits: no wait either";

  const int a = boundAt(ip(127, 0, 0, 1)), b = boundAt(ip(127, 0, 0, 1));
  struct Case {
    int from;
    std::string bytes;
    uint32_t asked;  // the local address it is sent to
    uint32_t length;
  } const cases[] = {
      {a, "one", ip(127, 0, 0, 1), 3},
      {b, "second", ip(127, 0, 0, 2), 6},
      {a, std::string(40, 'x'), ip(127, 0, 0, 3), 16},  // longer than the room: cut
      {b, "4", ip(127, 0, 0, 1), 1},
      {a, "fifth", ip(127, 0, 0, 4), 5},  // past the capacity: the next receive's
  };
  for (const Case& c : cases) sendFrom(c.from, c.bytes, c.asked, port);
  ASSERT_EQ(inbox.receive(*door), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(inbox.length(i), c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inbox.data(i)), inbox.length(i)),
              c.bytes.substr(0, c.length));
    EXPECT_EQ(ntohs(inbox.sender(i).sin_port), portOf(c.from));
    EXPECT_EQ(inbox.sender(i).sin_addr.s_addr, ip(127, 0, 0, 1));
    EXPECT_EQ(inbox.local(i), c.asked);
  }
  ASSERT_EQ(inbox.receive(*door), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inbox.data(0)), inbox.length(0)), "fifth");
  EXPECT_EQ(inbox.local(0), ip(127, 0, 0, 4));
  EXPECT_EQ(inbox.receive(*door), 0);
  ::close(a);
  ::close(b);
}

TEST(DatagramOutbox, SendsInOrderFromTheLocalAddressAskedSkippingCancelledOnes) {
  auto door = std::make_unique<i4_socket>(0);
  const sockaddr_in any = target(0, 0);
  ASSERT_EQ(::bind(door->handle(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  door->set_blocking(false);
  const int peer = boundAt(ip(127, 0, 0, 1)), other = boundAt(ip(127, 0, 0, 1));
  i4_datagram_outbox box(8, 64);
  struct Case {
    std::string bytes;
    int to;
    uint32_t local;   // 0: the route's
    uint32_t source;  // seen by the receiver
    bool cancelled;
  } const cases[] = {
      {"first", peer, 0, ip(127, 0, 0, 1), false},
      {"from .2", peer, ip(127, 0, 0, 2), ip(127, 0, 0, 2), false},
      {"cancelled", peer, 0, 0, true},
      {"elsewhere", other, ip(127, 0, 0, 3), ip(127, 0, 0, 3), false},
      {"not ours", peer, ip(10, 254, 254, 254), ip(127, 0, 0, 1), false},  // the route picks
      {"", peer, 0, ip(127, 0, 0, 1), false},                              // empty, still a datagram
  };
  for (const Case& c : cases) {
    uint8_t* space = box.space(static_cast<uint32_t>(c.bytes.size()));
    ASSERT_NE(space, nullptr);
    std::memcpy(space, c.bytes.data(), c.bytes.size());
    const int slot =
        box.add(static_cast<uint32_t>(c.bytes.size()), target(ip(127, 0, 0, 1), portOf(c.to)), c.local);
    if (c.cancelled) box.cancel(slot);
  }
  EXPECT_EQ(box.space(27), nullptr) << "38 of the 64 bytes are taken";
  EXPECT_NE(box.space(26), nullptr);
  EXPECT_EQ(box.flush(*door), 5);
  EXPECT_TRUE(box.empty());
  std::vector<std::pair<uint32_t, std::string>> atPeer = drain(peer), atOther = drain(other);
  std::vector<std::pair<uint32_t, std::string>> wantPeer, wantOther;
  for (const Case& c : cases)
    if (!c.cancelled) (c.to == peer ? wantPeer : wantOther).emplace_back(c.source, c.bytes);
  EXPECT_EQ(atPeer, wantPeer);
  EXPECT_EQ(atOther, wantOther);

  // Emptied by the flush: the whole room again, and a box of one slot is full after one.
  i4_datagram_outbox one(1, 64);
  ASSERT_NE(one.space(64), nullptr);
  one.add(1, target(ip(127, 0, 0, 1), portOf(peer)), 0);
  EXPECT_EQ(one.space(1), nullptr);
  EXPECT_EQ(one.flush(*door), 1);
  EXPECT_NE(one.space(64), nullptr);
  ::close(peer);
  ::close(other);
}

TEST(DatagramGroup, SharesItsPortAmongItsOwnSocketsAloneAndKeepsEachSenderOnOne) {
  i4_datagram_group group;
  ASSERT_TRUE(group.bind(0, 4));
  ASSERT_EQ(group.count(), 4);
  std::vector<std::unique_ptr<i4_socket>> sockets;
  while (i4_socket* socket = group.take()) sockets.emplace_back(socket);
  EXPECT_EQ(group.count(), 0);
  const uint16_t port = portOf(sockets[0]->handle());
  for (auto& socket : sockets) EXPECT_EQ(portOf(socket->handle()), port);

  // No one else binds the port: sharing or not, on every address or on loopback.
  for (bool share : {false, true})
    for (uint32_t address : {0u, ip(127, 0, 0, 1)}) {
      SCOPED_TRACE(testing::Message() << "sharing " << share << " at " << std::hex << address);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = share ? 1 : 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      const sockaddr_in at = target(address, port);
      EXPECT_NE(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      ::close(fd);
    }
  i4_datagram_group second;
  EXPECT_FALSE(second.bind(port, 4));

  // Many senders, three datagrams each: every one arrives, all of one sender's on one
  // socket and in order.
  std::vector<int> senders;
  for (int i = 0; i < 64; ++i) senders.push_back(boundAt(ip(127, 0, 9, i + 1)));
  for (int round = 0; round < 3; ++round)
    for (int fd : senders) sendFrom(fd, std::to_string(round), ip(127, 0, 0, 1), port);
  // A sender is its address and port: senders on different addresses may be given the
  // same ephemeral port.
  std::map<uint64_t, std::set<size_t>> socketsOf;
  std::map<uint64_t, std::string> seen;
  for (size_t s = 0; s < sockets.size(); ++s) {
    i4_datagram_inbox inbox(256, 16);
    for (int n = inbox.receive(*sockets[s]); n > 0; n = inbox.receive(*sockets[s]))
      for (int i = 0; i < n; ++i) {
        const uint64_t from =
            static_cast<uint64_t>(inbox.sender(i).sin_addr.s_addr) << 16 | ntohs(inbox.sender(i).sin_port);
        socketsOf[from].insert(s);
        seen[from] += std::string(reinterpret_cast<char*>(inbox.data(i)), inbox.length(i));
      }
  }
  ASSERT_EQ(seen.size(), senders.size());
  for (const auto& [from, text] : seen) EXPECT_EQ(text, "012") << from;
  for (const auto& [from, where] : socketsOf) EXPECT_EQ(where.size(), 1u) << from;
  for (int fd : senders) ::close(fd);
}

TEST(DatagramGroup, OneSocketTakesAPortAlone) {
  i4_datagram_group group;
  ASSERT_TRUE(group.bind(0, 1));
  std::unique_ptr<i4_socket> only(group.take());
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(group.take(), nullptr);
  i4_datagram_group second;
  EXPECT_FALSE(second.bind(portOf(only->handle()), 1));
}

}  // namespace
