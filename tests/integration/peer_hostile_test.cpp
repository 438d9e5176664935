// Hostile peers at the frame and socket level against the real server, black-box:
// frame lengths around the bounds, a wrong marker, peers that half-close or reset
// while answers are on their way, and a thousand peers that connect and reset. Each
// case runs beside a witness connected before it, which must still be served, while
// the server's resident size stays within the case's budget and no descriptor is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "server/search/search_node.h"
#include "support/hostile_server.h"
#include "support/net_helpers.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kMaxBody = 8u << 20;  // the largest frame the server takes

TEST(PeerHostileTest, FrameLengthsAroundTheBoundsAndAWrongMarker) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
    std::string bytes;
    bool answered;    // a room list comes back and the connection stays
    uint64_t budget;  // resident bytes over the baseline
  };
  const std::string listRooms = std::string(1, '\x1D');
  const std::vector<Case> cases = {
      {"length 0", frameHeader(0), false, 16 * kMiB},
      {"length 1 (an opcode alone)", frameHeader(1) + listRooms, true, 16 * kMiB},
      {"length at the bound", frameHeader(kMaxBody) + listRooms + std::string(kMaxBody - 1, '\0'), true,
       48 * kMiB},
      {"length 8 MiB + 1", frameHeader(kMaxBody + 1) + listRooms + std::string(4096, '\0'), false, 16 * kMiB},
      {"length 0xFFFFFFFF", frameHeader(0xFFFFFFFFu) + listRooms, false, 16 * kMiB},
      {"wrong marker", frameHeader(1, 0xE4) + listRooms, false, 16 * kMiB},
  };
  for (const Case& c : cases) {
    TestClient peer;
    ASSERT_TRUE(peer.connect(server.port(), 5000, "127.0.0.2")) << c.what;
    ASSERT_TRUE(peer.sendRaw(c.bytes)) << c.what;
    if (c.answered) {
      EXPECT_TRUE(peer.readUntil(0x39, 10000).has_value()) << c.what;
      ASSERT_TRUE(peer.send(0x1D)) << c.what;
      EXPECT_TRUE(peer.readUntil(0x39).has_value()) << c.what;
    } else {
      EXPECT_TRUE(peer.waitClosed(5000)) << c.what;
    }
    EXPECT_TRUE(server.witnessServed()) << c.what;
    EXPECT_TRUE(server.withinBudget(c.budget))
        << c.what << ": " << server.residentBytes() << " bytes resident";
  }
}

// A high-ID client with many long-named files, so that each search page is large.
struct BigAnswers {
  TestListener listener{"127.0.0.5"};
  TestClient client;
  bool start(uint16_t port) {
    if (!client.connect(port, 5000, "127.0.0.5")) return false;
    LoginInfo info;
    info.hashByte = 0x48;
    info.port = listener.port();
    if (client.login(info) != addressId("127.0.0.5")) return false;
    std::string offer = u32(100);
    for (uint32_t i = 0; i < 100; ++i)
      offer += rawRecord(3000 + i,
                         rawStringTag("\x01", "answer song " + std::string(200, 'y') + std::to_string(i)), 1);
    if (!client.send(0x15, offer) || !client.send(0x16, searchBytes(new SN_AnyString("answer"))))
      return false;
    return client.readUntil(0x33).has_value();
  }
};

// Sends searches whose answers are large, then lets `leave` end the peer mid-answer.
void searchThenLeave(HostileServer& server, void (*leave)(int fd)) {
  const int before = server.openDescriptors();
  int fd = connectLoopback(server.port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += frameBytes(0x16, searchBytes(new SN_AnyString("answer")));
  ASSERT_TRUE(writeAll(fd, requests));
  // Some answers arrived: the rest are on their way or queued.
  ASSERT_FALSE(readBytes(fd, 1000).empty());
  leave(fd);
  EXPECT_TRUE(server.waitClients(2));
  EXPECT_TRUE(server.waitDescriptorsAtMost(before));
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

TEST(PeerHostileTest, HalfClosedPeerMidAnswerLeavesNothingBehind) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  BigAnswers answers;
  ASSERT_TRUE(answers.start(server.port()));
  // Writing side closed: the server sees the end of the requests while answering.
  searchThenLeave(server, [](int fd) {
    ::shutdown(fd, SHUT_WR);
    waitClosed(fd, 15000);
    ::close(fd);
  });
}

TEST(PeerHostileTest, ResetPeerMidAnswerLeavesNothingBehind) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  BigAnswers answers;
  ASSERT_TRUE(answers.start(server.port()));
  searchThenLeave(server, resetClose);
}

// Connections waiting in the accept queue of the loopback listening socket on port, as
// the kernel shows them (/proc/net/tcp: rx_queue of a socket in the listening state);
// -1 when it cannot be read.
int acceptQueue(uint16_t port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return -1;
  char line[512];
  int found = -1;
  while (std::fgets(line, sizeof line, table)) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
    if (std::sscanf(line, " %*d: %x:%x %x:%x %x %x:%x", &localAddress, &localPort, &remoteAddress,
                    &remotePort, &state, &tx, &rx) == 7 &&
        localPort == port && state == 0x0A) {
      found = static_cast<int>(rx);
      break;
    }
  }
  std::fclose(table);
  return found;
}

TEST(PeerHostileTest, AThousandConnectAndResetPeersLeaveNoDescriptor) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  const int before = server.openDescriptors();
  ASSERT_GT(before, 0);
  // Each peer from an address of its own, reset as soon as its connect completed. A
  // connect waits until the accept queue has room, so that none is refused by a full
  // queue and retried a second later.
  constexpr int kPeers = 1000;
  int connected = 0;
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_TRUE(waitFor([&] { return acceptQueue(server.port()) < 5; }, 10000)) << i;
    const std::string from = "127.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    const int fd = connectLoopback(server.port(), from.c_str());
    if (fd < 0) continue;
    ++connected;
    resetClose(fd);
  }
  EXPECT_EQ(connected, kPeers);
  EXPECT_TRUE(server.waitDescriptorsAtMost(before, 30000))
      << server.openDescriptors() << " open, " << before << " before";
  EXPECT_TRUE(server.waitClients(1));
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

}  // namespace
