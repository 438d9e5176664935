// Server discovery driven directly: passes against fake peers (loopback UDP sockets),
// announcements and answers, the live list, and loading and storing the list file.
#include "server/service/server_discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/network/network.h"
#include "server/core/server_settings.h"
#include "server/tasks/connection.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, first number in the lowest byte

uint32_t loopbackAddress(int n) {  // 127.0.a.b, distinct for n < 62500
  return 0x7F | (static_cast<uint32_t>(n / 250) << 16) | (static_cast<uint32_t>(n % 250 + 1) << 24);
}

// A UDP socket on a free port standing in for another server's UDP door. The server it
// stands for has the client port udpPort() - 4.
class FakePeer {
 public:
  explicit FakePeer(bool anyAddress = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = anyAddress ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    // A free port of at least 5, so that the client port below it is valid.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Port 0 asks the kernel for a free port. It is set again on each attempt because
      // getsockname has overwritten it with the port just refused.
      address.sin_port = 0;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      // Port 5 gives client port 1; a lower one would give 0 or wrap around in the 16-bit
      // subtraction.
      if (port_ >= 5) break;
      ::close(fd_);
      // A bound socket cannot be bound again, so the next attempt needs a new one.
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    }
  }
  ~FakePeer() { ::close(fd_); }
  uint16_t udpPort() const { return port_; }
  uint16_t clientPort() const { return static_cast<uint16_t>(port_ - 4); }

  // The next datagram, waiting at most timeoutMs; empty when none came.
  std::string receive(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // An empty datagram and a failed read both come back as an empty string, just like a timeout.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // The next datagram and the address it came from (0 when none came).
  std::string receiveFrom(uint32_t& source, int timeoutMs = 2000) {
    source = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return {};
    // Kept in network byte order, which on a little-endian host is the same form as kLoopback and
    // loopbackAddress().
    source = from.sin_addr.s_addr;
    return std::string(buffer, static_cast<size_t>(n));
  }
  // Datagrams already waiting (loopback delivers before sendto returns).
  int drain() {
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the count without waiting.
    int n = 0;
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

  // A copy would close the same descriptor a second time.
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Lowest byte first whatever the host's order: kLoopback becomes 7F 00 00 01.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// Eight bytes in all: two of header, four of address and two of port, the port being the client
// port rather than the UDP one.
std::string announcementOf(uint32_t ip, uint16_t port) {
  return std::string("\xE3\xA0", 2) + le32(ip) + le16(port);
}

class ServerDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The network object is installed once and left in place, so later tests in the same process
    // find it and skip this.
    if (i4_get_network() == nullptr) i4_set_network(new i4_tcpip_network());
    saved_ = {settings()->isPublic_, settings()->ownIP_, settings()->port_};
    settings()->isPublic_ = true;
    settings()->ownIP_ = kLoopback;
    // Makes self_'s socket the UDP door of the server under test, so a pass that called its own
    // record would be caught there.
    settings()->port_ = self_.clientPort();
  }
  void TearDown() override {
    settings()->isPublic_ = saved_.isPublic;
    settings()->ownIP_ = saved_.ownIP;
    settings()->port_ = saved_.port;
  }
  static ServerSettings* settings() { return serverSettings(); }

  ServerMeta* add(uint32_t ip, uint16_t port) {
    auto* server = new ServerMeta();
    server->setAddressIp(ip);
    server->setPort(port);
    discovery_.knownServers().append(server);
    return server;
  }
  ServerMeta* known(uint32_t ip, uint16_t port) { return discovery_.knownServers().findByAddress(ip, port); }
  bool isLive(ServerMeta* server) { return discovery_.liveServers().records().contains(server); }
  // The maintenance cycle once the last pass settled (and long before a quick pass).
  void settle() { discovery_.onCycle(Connection::nowMs() + ServerDiscovery::kSettleMs); }

  struct Saved {
    bool isPublic;
    uint32_t ownIP;
    int32_t port;
  } saved_{};
  FakePeer self_;  // this server's own UDP port: nothing may ever arrive here
  RecordingChannel channel_;
  // Members are destroyed in reverse order: discovery_ goes first while the channel is still in
  // place, then this scope, then the channel it points to.
  ScopedChannel scoped_{&channel_};
  ServerDiscovery discovery_;
};

TEST_F(ServerDiscoveryTest, PassAnnouncesToEveryKnownServerButItself) {
  FakePeer a, b;
  // Same address, different ports: two servers. Our own record sits between them.
  ServerMeta* ra = add(kLoopback, a.clientPort());
  ServerMeta* self = add(kLoopback, self_.clientPort());
  ServerMeta* rb = add(kLoopback, b.clientPort());

  discovery_.discoveryPass();

  const std::string expected = announcementOf(kLoopback, self_.clientPort());
  EXPECT_EQ(a.receive(), expected);
  EXPECT_EQ(b.receive(), expected);
  EXPECT_EQ(self_.drain(), 0);
  // Being called is what raises the counter, so the skipped record of the server itself stays at
  // 0.
  EXPECT_EQ(ra->history(), 1);
  EXPECT_EQ(rb->history(), 1);
  EXPECT_EQ(self->history(), 0);

  EXPECT_EQ(channel_.texts(RecordingChannel::kLine), std::vector<std::string>{"Finding other servers..."});
  const std::vector<std::string> calls = {
      "Calling: " + std::to_string(kLoopback) + " : " + std::to_string(a.clientPort()) + "\n",
      "Calling: " + std::to_string(kLoopback) + " : " + std::to_string(b.clientPort()) + "\n"};
  EXPECT_EQ(channel_.texts(RecordingChannel::kVerbose), calls);
}

TEST_F(ServerDiscoveryTest, SilentServerIsCalledSixTimesAndDroppedInTheSeventhPass) {
  FakePeer silent, answering;
  add(kLoopback, silent.clientPort());
  add(kLoopback, answering.clientPort());
  const ServerDiscovery::ServerAddress none[1] = {};

  for (int pass = 1; pass <= 6; ++pass) {
    discovery_.discoveryPass();
    EXPECT_EQ(silent.drain(), 1) << "pass " << pass;
    EXPECT_EQ(answering.drain(), 1) << "pass " << pass;
    discovery_.onServerList(kLoopback, answering.clientPort(), std::span(none, 0));
    ASSERT_NE(known(kLoopback, silent.clientPort()), nullptr);
    EXPECT_EQ(known(kLoopback, silent.clientPort())->history(), pass);
  }
  discovery_.discoveryPass();
  EXPECT_EQ(silent.drain(), 0);
  EXPECT_EQ(known(kLoopback, silent.clientPort()), nullptr);
  EXPECT_EQ(discovery_.knownServers().count(), 1);

  // The one that answers every time keeps a low counter and is live once it answered.
  ServerMeta* kept = known(kLoopback, answering.clientPort());
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->history(), 1);
  // Live from the last pass until this one settles; then only what answered since.
  EXPECT_TRUE(isLive(kept));
  settle();
  EXPECT_FALSE(isLive(kept));
  discovery_.onServerList(kLoopback, answering.clientPort(), std::span(none, 0));
  EXPECT_EQ(kept->history(), 0);
  EXPECT_TRUE(isLive(kept));
}

TEST_F(ServerDiscoveryTest, PassDropsALiveServerFromTheLiveListBeforeDestroyingIt) {
  FakePeer peer;
  ServerMeta* server = add(kLoopback, peer.clientPort());
  // Six unanswered calls is the level at which a pass drops a record, so this one goes in the very
  // next pass.
  server->setHistory(6);
  // Made live behind the pass's back: the pass must not leave a dangling live entry.
  discovery_.liveServers().append(server);
  discovery_.discoveryPass();
  EXPECT_EQ(discovery_.knownServers().count(), 0);
  EXPECT_EQ(discovery_.liveServers().count(), 0);
}

TEST_F(ServerDiscoveryTest, NothingHappensWhileNotPublic) {
  FakePeer peer;
  ServerMeta* server = add(kLoopback, peer.clientPort());
  // Beyond the drop level: a pass that did any work would remove the record, so finding it still
  // there shows that the pass stopped at once.
  server->setHistory(9);
  settings()->isPublic_ = false;
  discovery_.discoveryPass();
  EXPECT_EQ(peer.drain(), 0);
  EXPECT_EQ(discovery_.knownServers().count(), 1);
  EXPECT_TRUE(channel_.entries().empty());
}

TEST_F(ServerDiscoveryTest, AnnouncementIsAnsweredWithTheLiveListAtItsUdpPort) {
  FakePeer first, second;
  discovery_.onAnnouncement(kLoopback, first.clientPort());
  std::string answer = first.receive();
  // The answer is the header, this server's address and client port, a count byte and six bytes
  // per live server. The announcer is in the list already, so it is made live before the answer is
  // built.
  EXPECT_EQ(answer, std::string("\xE3\xA1", 2) + le32(kLoopback) + le16(self_.clientPort()) +
                        std::string(1, '\x01') + le32(kLoopback) + le16(first.clientPort()));

  ServerMeta* known1 = known(kLoopback, first.clientPort());
  ASSERT_NE(known1, nullptr);
  // A value other than 0, so that the reset by the repeated announcement can be seen.
  known1->setHistory(3);
  discovery_.onAnnouncement(kLoopback, second.clientPort());
  discovery_.onAnnouncement(kLoopback, first.clientPort());  // known already: not added again
  EXPECT_EQ(discovery_.knownServers().count(), 2);
  EXPECT_EQ(known1->history(), 0);
  EXPECT_EQ(discovery_.liveServers().count(), 2);
  second.receive();
  answer = first.receive();
  // 9 bytes are 2 of header, 4 of address, 2 of port and 1 of count; 12 are two servers of 6 bytes
  // each.
  EXPECT_EQ(answer.size(), 9u + 12u);
  EXPECT_EQ(answer[8], '\x02');
}

TEST_F(ServerDiscoveryTest, DatagramsLeaveFromThisServersAddressWhenTheHostHasIt) {
  const uint32_t second = loopbackAddress(1);  // 127.0.0.2
  const uint32_t third = loopbackAddress(2);   // 127.0.0.3
  const uint32_t foreign = 0x070200C0;         // 192.0.2.7: not this host's
  FakePeer peer;
  add(kLoopback, peer.clientPort());
  struct Case {
    const char* what;
    uint32_t ownIp;
    uint32_t source;  // where the announcement comes from
  };
  const Case cases[] = {
      {"thisIP is a second address of the host", second, second},
      {"thisIP is the route's own choice", kLoopback, kLoopback},
      {"thisIP is not the host's: the route picks", foreign, kLoopback},
  };
  for (const Case& c : cases) {
    settings()->ownIP_ = c.ownIp;
    discovery_.discoveryPass();
    uint32_t source = 0;
    EXPECT_EQ(peer.receiveFrom(source), announcementOf(c.ownIp, self_.clientPort())) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
  }
  // The answer to an announcement leaves from the address the announcement was sent
  // to, else from thisIP.
  settings()->ownIP_ = second;
  uint32_t source = 0;
  discovery_.onAnnouncement(kLoopback, peer.clientPort(), third);
  EXPECT_FALSE(peer.receiveFrom(source).empty());
  EXPECT_EQ(source, third);
  discovery_.onAnnouncement(kLoopback, peer.clientPort());
  EXPECT_FALSE(peer.receiveFrom(source).empty());
  EXPECT_EQ(source, second);
}

TEST_F(ServerDiscoveryTest, LiveListHoldsAtMost230Servers) {
  // Every announcer answers on one socket bound to all local addresses: 127.0.a.b:port.
  FakePeer sink(true);
  int answers = 0;
  for (int i = 0; i < 240; ++i) {
    discovery_.onAnnouncement(loopbackAddress(i), sink.clientPort());
    // Emptied in each round so that 240 growing answers do not pile up in the socket's receive
    // buffer, where an overflow would lose some.
    answers += sink.drain();
  }
  // The list in memory is not cut; the limit of 230 applies when it is written out.
  EXPECT_EQ(discovery_.liveServers().count(), 240);
  EXPECT_EQ(answers, 240);

  uint8_t bytes[2048];
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  discovery_.writeLiveList(stream);
  // One count byte and 230 entries of 6 bytes make 1381 bytes, which fits the 2048-byte buffer.
  ASSERT_EQ(stream.tell(), 1u + 6u * 230u);
  EXPECT_EQ(bytes[0], 230);
  std::string written(reinterpret_cast<char*>(bytes), stream.tell());
  EXPECT_EQ(written.substr(1, 6), le32(loopbackAddress(0)) + le16(sink.clientPort()));
  EXPECT_EQ(written.substr(1 + 6 * 229, 6), le32(loopbackAddress(229)) + le16(sink.clientPort()));

  // The answer to one more announcement is cut to the same 230.
  discovery_.onAnnouncement(loopbackAddress(0), sink.clientPort());
  const std::string answer = sink.receive();
  EXPECT_EQ(answer.size(), 9u + 6u * 230u);
  EXPECT_EQ(static_cast<uint8_t>(answer[8]), 230);
}

// A list is taken only from a server this one called in the current pass, and only
// its first: an unsolicited or repeated list changes nothing.
TEST_F(ServerDiscoveryTest, ServerListIsTakenOnlyFromAServerCalledInThisPassAndOnce) {
  const ServerDiscovery::ServerAddress listed[] = {
      {kLoopback, 5000}, {kLoopback, 5001}, {loopbackAddress(7), 5000}, {kLoopback, 5000}};
  // An unknown sender, and a known one not called yet.
  discovery_.onServerList(loopbackAddress(3), 6000, listed);
  ServerMeta* sender = add(loopbackAddress(3), 6000);
  discovery_.onServerList(loopbackAddress(3), 6000, listed);
  EXPECT_EQ(discovery_.knownServers().count(), 1);
  EXPECT_FALSE(isLive(sender));
  EXPECT_EQ(discovery_.listsIgnored(), 2u);

  discovery_.discoveryPass();
  EXPECT_EQ(sender->history(), 1);
  discovery_.onServerList(loopbackAddress(3), 6000, listed);
  EXPECT_EQ(discovery_.knownServers().count(), 4);
  EXPECT_EQ(sender->history(), 0);
  EXPECT_TRUE(isLive(sender));
  ServerMeta* learnt = known(kLoopback, 5001);
  ASSERT_NE(learnt, nullptr);
  EXPECT_EQ(learnt->history(), 0);
  EXPECT_FALSE(isLive(learnt)) << "learnt, not live until it answers";

  // Its second list of the pass is ignored.
  const ServerDiscovery::ServerAddress more[] = {{kLoopback, 5002}};
  discovery_.onServerList(loopbackAddress(3), 6000, more);
  EXPECT_EQ(known(kLoopback, 5002), nullptr);
  EXPECT_EQ(discovery_.listsIgnored(), 3u);
  // The next pass asks again.
  discovery_.discoveryPass();
  discovery_.onServerList(loopbackAddress(3), 6000, more);
  EXPECT_NE(known(kLoopback, 5002), nullptr);
}

// A full known list: lists add nothing more, an announcer takes the place of a server
// that never answered, and only a list of servers that all answered refuses it.
TEST_F(ServerDiscoveryTest, AFullListMakesRoomForAnAnnouncerByDroppingALearntServer) {
  const int32_t saved = settings()->maxKnownServers_;
  const int32_t savedPerIp = settings()->maxServersPerIP_;
  settings()->maxKnownServers_ = 5;
  settings()->maxServersPerIP_ = 0;
  ServerMeta* sender = add(loopbackAddress(3), 6000);
  discovery_.discoveryPass();
  std::vector<ServerDiscovery::ServerAddress> listed;
  for (uint16_t i = 0; i < 20; ++i) listed.push_back({kLoopback, static_cast<uint16_t>(7000 + i)});
  discovery_.onServerList(loopbackAddress(3), 6000, listed);
  EXPECT_EQ(discovery_.knownServers().count(), 5);
  EXPECT_NE(known(kLoopback, 7003), nullptr);
  EXPECT_EQ(known(kLoopback, 7004), nullptr);
  EXPECT_EQ(channel_.count("Servers listed by 127.0.0.4 ignored: 5 servers known already\n"), 1);

  // Four honest newcomers in turn take the four learnt places, first learnt first.
  for (int i = 0; i < 4; ++i) {
    discovery_.onAnnouncement(loopbackAddress(10 + i), 6100);
    ASSERT_NE(known(loopbackAddress(10 + i), 6100), nullptr) << i;
    EXPECT_TRUE(isLive(known(loopbackAddress(10 + i), 6100)));
    EXPECT_EQ(known(kLoopback, static_cast<uint16_t>(7000 + i)), nullptr) << i;
    EXPECT_EQ(discovery_.knownServers().count(), 5);
  }
  // Now every known server answered: a fifth is refused, and said so once.
  discovery_.onAnnouncement(loopbackAddress(20), 6100);
  discovery_.onAnnouncement(loopbackAddress(20), 6100);
  EXPECT_EQ(known(loopbackAddress(20), 6100), nullptr);
  EXPECT_EQ(channel_.count("Server 127.0.0.21 not taken up: 5 servers known already\n"), 1);
  EXPECT_TRUE(isLive(sender));
  settings()->maxKnownServers_ = saved;
  settings()->maxServersPerIP_ = savedPerIp;
}

// One address stands for at most maxServersPerIP servers, by announcement or by list.
TEST_F(ServerDiscoveryTest, AnAnnouncementFloodFromOneAddressAddsOnlyAFewServers) {
  FakePeer sink(true);
  for (int port = 10000; port < 11000; ++port) {
    discovery_.onAnnouncement(loopbackAddress(5), static_cast<uint16_t>(port));
    sink.drain();
  }
  EXPECT_EQ(discovery_.knownServers().count(), settings()->maxServersPerIP_);
  EXPECT_EQ(discovery_.liveServers().count(), settings()->maxServersPerIP_);
  EXPECT_EQ(channel_.count("Server 127.0.0.6 not taken up: 4 servers at that address already\n"), 1);

  add(loopbackAddress(3), 6000);
  discovery_.discoveryPass();
  std::vector<ServerDiscovery::ServerAddress> listed;
  for (uint16_t i = 0; i < 200; ++i) listed.push_back({loopbackAddress(6), static_cast<uint16_t>(7000 + i)});
  discovery_.onServerList(loopbackAddress(3), 6000, listed);
  EXPECT_EQ(discovery_.knownServers().count(), 2 * settings()->maxServersPerIP_ + 1);
}

// While a pass's answers come in, clients are handed the last whole list, grown by the
// new answers; once the pass settled, exactly the servers heard from since it began.
TEST_F(ServerDiscoveryTest, TheLiveListIsSwappedWholeOnceAPassSettled) {
  FakePeer sink(true);
  for (int i = 0; i < 3; ++i) discovery_.onAnnouncement(loopbackAddress(20 + i), sink.clientPort());
  ASSERT_EQ(discovery_.liveServers().count(), 3);
  discovery_.discoveryPass();
  EXPECT_EQ(discovery_.liveServers().count(), 3) << "not emptied by the pass";
  const ServerDiscovery::ServerAddress none[1] = {};
  discovery_.onServerList(loopbackAddress(21), sink.clientPort(), std::span(none, 0));
  discovery_.onAnnouncement(loopbackAddress(30), sink.clientPort());
  EXPECT_EQ(discovery_.liveServers().count(), 4);
  discovery_.onCycle(Connection::nowMs());  // too soon: unchanged
  EXPECT_EQ(discovery_.liveServers().count(), 4);
  settle();
  ASSERT_EQ(discovery_.liveServers().count(), 2);
  EXPECT_TRUE(isLive(known(loopbackAddress(21), sink.clientPort())));
  EXPECT_TRUE(isLive(known(loopbackAddress(30), sink.clientPort())));
  sink.drain();
}

// A pass that learnt servers has them called a quick pass later (only them, and their
// lists are taken in the same pass), so that a new network converges in minutes.
TEST_F(ServerDiscoveryTest, ServersLearntInAPassAreCalledAQuickPassLater) {
  FakePeer seed, learnt;
  add(kLoopback, seed.clientPort());
  discovery_.discoveryPass();
  ASSERT_EQ(seed.drain(), 1);
  const ServerDiscovery::ServerAddress listed[] = {{kLoopback, learnt.clientPort()}};
  discovery_.onServerList(kLoopback, seed.clientPort(), listed);
  const uint64_t quick = static_cast<uint64_t>(settings()->discoveryQuickPass_) * 1000;
  discovery_.onCycle(Connection::nowMs() + quick / 2);
  EXPECT_EQ(learnt.drain(), 0) << "not before the quick pass is due";
  discovery_.onCycle(Connection::nowMs() + quick + 1000);
  EXPECT_EQ(learnt.receive(), announcementOf(kLoopback, self_.clientPort()));
  EXPECT_EQ(seed.drain(), 0) << "the seed was called already in this pass";
  EXPECT_EQ(known(kLoopback, learnt.clientPort())->history(), 1);
  // Its answer is one of this pass.
  const ServerDiscovery::ServerAddress further[] = {{loopbackAddress(40), 4661}};
  discovery_.onServerList(kLoopback, learnt.clientPort(), further);
  EXPECT_NE(known(loopbackAddress(40), 4661), nullptr);
  EXPECT_EQ(discovery_.listsIgnored(), 0u);
  // With the setting 0, learnt servers wait for the next pass.
  const int32_t saved = settings()->discoveryQuickPass_;
  settings()->discoveryQuickPass_ = 0;
  discovery_.onCycle(Connection::nowMs() + 10 * quick);
  settings()->discoveryQuickPass_ = saved;
  EXPECT_EQ(known(loopbackAddress(40), 4661)->history(), 0);
}

TEST_F(ServerDiscoveryTest, LoadSeedsAnEmptyOrUnreadableListFromTheSettings) {
  TempDir dir;
  const std::string saveSeedIp = settings()->seedIP_.c_str() ? settings()->seedIP_.c_str() : "";
  const int32_t saveSeedPort = settings()->seedPort_;
  struct Case {
    const char* name;
    std::string contents;  // empty: no file
    const char* seedIp;
    size_t expected;  // records after the load
  } cases[] = {
      {"missing file", "", "127.0.0.1", 1},
      {"empty list", std::string("\x0E\0\0\0\0", 5), "127.0.0.1", 1},
      {"bad first byte", std::string("\x0F\0\0\0\0", 5), "127.0.0.1", 1},
      {"cut short", std::string("\x0E\x02\0\0\0\x01\x02\x03\x04", 9), "127.0.0.1", 1},
      {"several seeds, some with their port", "", "127.0.0.1, 127.0.0.2:5000 127.0.0.3;127.0.0.1", 3},
      {"missing file, no seed", "", "", 0},
      {"seed not an address", "", "seed.example", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.contents.empty() ? dir.path("none.met") : dir.write("list.met", c.contents);
    settings()->seedIP_ = c.seedIp;
    settings()->seedPort_ = 4661;
    discovery_.load(file.c_str());
    ASSERT_EQ(discovery_.knownServers().count(), static_cast<int>(c.expected));
    if (c.expected >= 1) {
      EXPECT_NE(known(kLoopback, 4661), nullptr);
    }
    if (c.expected == 3) {
      EXPECT_NE(known(loopbackAddress(1), 5000), nullptr);
      EXPECT_NE(known(loopbackAddress(2), 4661), nullptr);
    }
  }
  settings()->seedIP_ = saveSeedIp.c_str();
  settings()->seedPort_ = saveSeedPort;

  // No server at all: a pass only prints its line.
  channel_.clear();
  discovery_.discoveryPass();
  EXPECT_EQ(channel_.texts(RecordingChannel::kLine), std::vector<std::string>{"Finding other servers..."});
  EXPECT_TRUE(channel_.texts(RecordingChannel::kVerbose).empty());
}

TEST_F(ServerDiscoveryTest, LearntServersAreStoredWithTheirCounterAndReloaded) {
  TempDir dir;
  add(0x04030201, 4661)->setHistory(2);
  add(0x04030201, 4662);
  const std::string file = dir.path("serverList.met");
  discovery_.save(file.c_str());

  // A stored record is 18 bytes: address, port, a tag count of 1, then one integer tag whose
  // four-byte value is the counter. With the first byte and the record count, the file of two is 5
  // + 36 = 41 bytes.
  auto record = [](uint32_t ip, uint16_t port, uint32_t history) {
    return le32(ip) + le16(port) + le32(1) + std::string("\x03\x01\x00\x0D", 4) + le32(history);
  };
  EXPECT_EQ(dir.read("serverList.met"),
            std::string("\x0E", 1) + le32(2) + record(0x04030201, 4661, 2) + record(0x04030201, 4662, 0));

  // A second object, so whatever it holds can only have come from the file.
  ServerDiscovery reloaded;
  reloaded.load(file.c_str());
  ASSERT_EQ(reloaded.knownServers().count(), 2);
  ServerMeta* first = reloaded.knownServers().findByAddress(0x04030201, 4661);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->history(), 2);
}

// Handlers find, add and list records while passes drop them: run under the
// sanitizers, this shows a record used after a pass destroyed it.
TEST_F(ServerDiscoveryTest, HandlersAndPassesShareRecordsSafely) {
  FakePeer sink(true);
  std::atomic<bool> done{false};
  std::thread handlers([&] {
    uint8_t bytes[2048];
    ServerDiscovery::ServerAddress listed[8];
    for (int round = 0; round < 2000; ++round) {
      // The listed indexes run from 0 to 22 and the announcing ones below from 0 to 23, so the
      // handlers keep returning to a few records that the passes are dropping at the same time.
      for (int i = 0; i < 8; ++i) listed[i] = {loopbackAddress(round % 16 + i), sink.clientPort()};
      discovery_.onServerList(loopbackAddress(round % 16), sink.clientPort(), listed);
      discovery_.onAnnouncement(loopbackAddress((round * 7) % 24), sink.clientPort());
      i4_buffer_file stream(bytes, sizeof bytes, 0);
      discovery_.writeLiveList(stream);
      if (round % 32 == 0) sink.drain();
    }
    done = true;
  });
  // Ends when the handlers are done, and after 20000 passes at the latest.
  for (int pass = 0; pass < 20000 && !done; ++pass) {
    {
      // Handlers add records meanwhile, so the walk holds the list's lock. The inner block
      // releases it before the pass starts.
      i4_lock lock(discovery_.knownServers().lock());
      // The list ends at a node without an item, not at a null node.
      for (PtrList::Node* n = discovery_.knownServers().records().head(); n->item; n = n->next)
        static_cast<ServerMeta*>(n->item)->setHistory(6);  // every record goes in this pass
    }
    discovery_.discoveryPass();
    sink.drain();
  }
  // The thread uses locals of this test and discovery_, so it must end before they go; destroying
  // a thread not yet joined would also terminate the program.
  handlers.join();
  SUCCEED();
}

}  // namespace
