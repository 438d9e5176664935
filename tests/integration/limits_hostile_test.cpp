// The limits against the real server, black-box: every case runs beside a witness
// client connected before it, which must still be served afterwards, while the
// server's resident size stays within the case's budget; each bound is tried below,
// at and above where it can be. Deadlines are short (see HostileLimits) and every
// wait polls with a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/search/search_node.h"
#include "support/hostile_server.h"
#include "support/net_helpers.h"
#include "support/zlib_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;

const std::string kName = "\x01";  // the well-known name tag

// A record named name with tags tags in all (the name and tags - 1 integer tags).
std::string recordWithTags(uint32_t n, int tags) {
  std::string bytes = rawStringTag(kName, "tagged " + std::to_string(n));
  for (int i = 1; i < tags; ++i) bytes += rawIntTag("t" + std::to_string(i), static_cast<uint32_t>(i));
  return rawRecord(n, bytes, static_cast<uint32_t>(tags));
}

std::string offer(const std::vector<std::string>& records) {
  std::string body = u32(static_cast<uint32_t>(records.size()));
  for (const std::string& r : records) body += r;
  return body;
}

// Has the sources of hash n come back with a source (the file is in the index)?
bool indexed(TestClient& client, uint32_t n) {
  if (!client.send(0x19, fileHash(n))) return false;
  // A list-rooms request after it is always answered, after the sources if they come.
  if (!client.send(0x1D)) return false;
  bool found = false;
  for (int i = 0; i < 50; ++i) {
    std::optional<ClientFrame> frame = client.read(5000);
    if (!frame) return false;
    if (frame->opcode == 0x42 && frame->body.substr(0, 16) == fileHash(n)) found = true;
    if (frame->opcode == 0x39) return found;
  }
  return false;
}

// A client that logs in with a high ID from its own loopback address (so its files are
// seen by every searcher) and publishes `files` files with long names.
struct Publisher {
  explicit Publisher(const char* address) : listener(address), from(address) {}
  bool start(uint16_t port, uint8_t hashByte, uint32_t first, int files) {
    if (!client.connect(port, 5000, from)) return false;
    LoginInfo info;
    info.hashByte = hashByte;
    info.port = listener.port();
    if (client.login(info) != addressId(from)) return false;
    client.drain(100);
    std::vector<std::string> records;
    for (int i = 0; i < files; ++i)
      records.push_back(
          rawRecord(first + static_cast<uint32_t>(i),
                    rawStringTag(kName, "flood song " + std::string(200, 'x') + std::to_string(i)), 1));
    return client.send(0x15, offer(records)) && indexed(client, first + static_cast<uint32_t>(files) - 1);
  }
  TestListener listener;
  const char* from;
  TestClient client;
};

TEST(LimitsHostileTest, LoginDeadlineDropsOnlyTheSilent) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  TestClient silent, late;
  ASSERT_TRUE(silent.connect(server.port(), 5000, "127.0.0.2"));
  ASSERT_TRUE(late.connect(server.port(), 5000, "127.0.0.3"));
  // Below the deadline: logged in after a second, it stays past the deadline.
  waitFor([] { return false; }, 1000);
  ASSERT_NE(late.login(LoginInfo{0x33}), 0u);
  // Above it: the silent one goes within the deadline and one maintenance cycle.
  EXPECT_TRUE(silent.waitClosed(HostileLimits::kDeadlineMs));
  ASSERT_TRUE(late.send(0x1D));
  EXPECT_TRUE(late.readUntil(0x39).has_value());
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

TEST(LimitsHostileTest, SlowFramesStayAndStalledOnesGo) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  TestClient slow, stalled;
  ASSERT_TRUE(slow.connect(server.port(), 5000, "127.0.0.2"));
  ASSERT_TRUE(stalled.connect(server.port(), 5000, "127.0.0.3"));
  ASSERT_NE(slow.login(LoginInfo{0x21}), 0u);
  ASSERT_NE(stalled.login(LoginInfo{0x22}), 0u);
  slow.drain(100);
  // A frame begun and never continued.
  ASSERT_TRUE(stalled.sendRaw(hostileFrame(0x1D, "").substr(0, 3)));
  // One byte every half second: longer than the frame deadline in all, never silent for it.
  const std::string frame = hostileFrame(0x1D, "");
  for (char byte : frame) {
    ASSERT_TRUE(slow.sendRaw(std::string(1, byte)));
    waitFor([] { return false; }, 500);
  }
  EXPECT_TRUE(slow.readUntil(0x39).has_value());
  EXPECT_TRUE(stalled.waitClosed(HostileLimits::kDeadlineMs));
  // The slow one was not dropped meanwhile.
  ASSERT_TRUE(slow.send(0x1D));
  EXPECT_TRUE(slow.readUntil(0x39).has_value());
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

TEST(LimitsHostileTest, ConnectionsPerAddressUpToTheBound) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<TestClient>> held;
  // Below and at the bound: each is answered.
  for (int i = 0; i < HostileLimits::kPerAddress; ++i) {
    held.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(held.back()->connect(server.port(), 5000, "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(0x1D));
    ASSERT_TRUE(held.back()->readUntil(0x39).has_value()) << i;
  }
  // Above it: closed at once, while another address still gets in.
  TestClient beyond, other;
  ASSERT_TRUE(beyond.connect(server.port(), 5000, "127.0.0.2"));
  EXPECT_TRUE(beyond.waitClosed(5000));
  ASSERT_TRUE(other.connect(server.port(), 5000, "127.0.0.3"));
  ASSERT_TRUE(other.send(0x1D));
  EXPECT_TRUE(other.readUntil(0x39).has_value());
  // Once one leaves there is room again.
  held.pop_back();
  ASSERT_TRUE(server.waitClients(1 + HostileLimits::kPerAddress));
  TestClient again;
  ASSERT_TRUE(again.connect(server.port(), 5000, "127.0.0.2"));
  ASSERT_TRUE(again.send(0x1D));
  EXPECT_TRUE(again.readUntil(0x39).has_value());
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

TEST(LimitsHostileTest, UnreadAnswersDropTheReaderThatNeverReads) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  Publisher flooder("127.0.0.2");
  ASSERT_TRUE(flooder.start(server.port(), 0x41, 1000, HostileLimits::kFiles));
  const std::string search = searchBytes(new SN_AnyString("flood"));
  // Below the bound: a client that reads each answer is served throughout.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(flooder.client.send(0x16, search));
    ASSERT_TRUE(flooder.client.readUntil(0x33).has_value()) << i;
  }
  // Above it: 2000 pages of about 20 KiB each, never read, are far past the queue
  // bound and the kernel's buffers; the server drops the connection instead.
  std::string requests;
  for (int i = 0; i < 2000; ++i) requests += hostileFrame(0x16, search);
  writeAll(flooder.client.fd(), requests, 20000);
  EXPECT_TRUE(server.waitClients(1));
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
  EXPECT_TRUE(server.witnessServed());
}

TEST(LimitsHostileTest, RecordBoundsSkipPublishedRecordsAndDropLogins) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  TestClient publisher;
  ASSERT_TRUE(publisher.connect(server.port(), 5000, "127.0.0.2"));
  ASSERT_NE(publisher.login(LoginInfo{0x44}), 0u);
  publisher.drain(100);
  const int tags = HostileLimits::kTags, bytes = HostileLimits::kTagBytes;
  // Tags below, at and above the bound, then tag bytes (the name's value) the same way.
  const std::vector<std::string> records = {
      recordWithTags(10, tags - 1),
      recordWithTags(11, tags),
      recordWithTags(12, tags + 1),
      rawRecord(13, rawStringTag(kName, std::string(bytes - 1, 'a')), 1),
      rawRecord(14, rawStringTag(kName, std::string(bytes, 'b')), 1),
      rawRecord(15, rawStringTag(kName, std::string(bytes + 1, 'c')), 1),
  };
  ASSERT_TRUE(publisher.send(0x15, offer(records)));
  EXPECT_TRUE(indexed(publisher, 10));
  EXPECT_TRUE(indexed(publisher, 11));
  EXPECT_FALSE(indexed(publisher, 12));
  EXPECT_TRUE(indexed(publisher, 13));
  EXPECT_TRUE(indexed(publisher, 14));
  EXPECT_FALSE(indexed(publisher, 15));

  // A login record at the bounds logs in; one tag or one byte more drops it.
  struct LoginCase {
    const char* what;
    int extraInts;     // integer tags besides the name and the version
    size_t nameBytes;  // the name's length (the version adds 4 bytes)
    bool kept;
  };
  const LoginCase cases[] = {
      {"tags at the bound", tags - 2, 10, true},
      {"tags above the bound", tags - 1, 10, false},
      {"bytes at the bound", 0, static_cast<size_t>(bytes - 4), true},
      {"bytes above the bound", 0, static_cast<size_t>(bytes - 3), false},
  };
  for (const LoginCase& c : cases) {
    std::string tagBytes = rawStringTag(kName, std::string(c.nameBytes, 'n')) + rawIntTag("\x11", 60);
    for (int i = 0; i < c.extraInts; ++i) tagBytes += rawIntTag("x" + std::to_string(i), 1);
    const std::string login =
        std::string(16, '\x66') + u32(0) + u16(0) + u32(static_cast<uint32_t>(2 + c.extraInts)) + tagBytes;
    TestClient client;
    ASSERT_TRUE(client.connect(server.port(), 5000, "127.0.0.3")) << c.what;
    ASSERT_TRUE(client.sendRaw(hostileFrame(0x01, login))) << c.what;
    if (c.kept) {
      EXPECT_TRUE(client.readUntil(0x40).has_value()) << c.what;
    } else {
      EXPECT_TRUE(client.waitClosed(5000)) << c.what;
    }
  }
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

TEST(LimitsHostileTest, FilesPerClientUpToTheBound) {
  HostileServer server;
  ASSERT_TRUE(server.start());
  const int bound = HostileLimits::kFiles;
  for (int files : {bound - 1, bound, bound + 1}) {
    TestClient client;
    ASSERT_TRUE(client.connect(server.port(), 5000, "127.0.0.2"));
    ASSERT_NE(client.login(LoginInfo{0x45}), 0u);
    client.drain(100);
    // Two offers: what passes the bound in the second is ignored, the rest kept.
    std::vector<std::string> first, second;
    for (int i = 0; i < files; ++i)
      (i < bound / 2 ? first : second).push_back(recordWithTags(5000 + static_cast<uint32_t>(i), 1));
    ASSERT_TRUE(client.send(0x15, offer(first)));
    ASSERT_TRUE(client.send(0x15, offer(second)));
    EXPECT_TRUE(indexed(client, 5000 + static_cast<uint32_t>(std::min(files, bound)) - 1)) << files;
    if (files > bound) {
      EXPECT_FALSE(indexed(client, 5000 + static_cast<uint32_t>(bound))) << files;
    }
    uint32_t clients = 0, count = 0;
    ASSERT_TRUE(server.status(clients, count));
    EXPECT_EQ(count, 1u + static_cast<uint32_t>(std::min(files, bound))) << files;
    client.close();
    ASSERT_TRUE(server.waitClients(1));
  }
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

// ---- UDP ----

class UdpPeer {
 public:
  explicit UdpPeer(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    const int big = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void send(int doorPort, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(doorPort));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Bytes of the next datagram, 0 when none came within waitMs.
  size_t receiveOne(int waitMs) {
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return 0;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  // Bytes of every datagram that arrives within waitMs (reading on while they come).
  size_t receive(int waitMs, size_t* datagrams = nullptr) {
    size_t total = 0;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (datagrams) ++*datagrams;
    }
    return total;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(LimitsHostileTest, NoUdpQueryKindAmplifiesPastTheBudget) {
  HostileServer server("public=true\nadminName=a\nadminPass=b\ndesc=" + std::string(250, 'd') + "\n");
  ASSERT_TRUE(server.start());
  Publisher publisher("127.0.0.5");
  ASSERT_TRUE(publisher.start(server.port(), 0x46, 2000, HostileLimits::kFiles));
  const std::string marker = u8(0xE3);
  struct Query {
    const char* what;
    std::string (*bytes)(uint32_t self, uint16_t ownPort);  // from the flooder's address and port
    bool answered;
  };
  const std::vector<Query> queries = {
      {"status", [](uint32_t, uint16_t) { return std::string("\xE3\x96", 2) + u32(7); }, true},
      {"file search",
       [](uint32_t, uint16_t) { return std::string("\xE3\x98", 2) + searchBytes(new SN_AnyString("flood")); },
       true},
      {"sources", [](uint32_t, uint16_t) { return std::string("\xE3\x9A", 2) + fileHash(2000); }, true},
      {"user search",
       [](uint32_t, uint16_t) { return std::string("\xE3\x9D", 2) + searchBytes(new SN_All()); }, true},
      {"callback to nobody",
       [](uint32_t self, uint16_t) { return std::string("\xE3\x9C", 2) + u32(self) + u16(4662) + u32(0x55); },
       true},
      {"announcement",
       [](uint32_t self, uint16_t own) {
         return std::string("\xE3\xA0", 2) + u32(self) + u16(static_cast<uint16_t>(own - 4));
       },
       true},
      {"description", [](uint32_t, uint16_t) { return std::string("\xE3\xA2", 2); }, true},
      {"server list",
       [](uint32_t self, uint16_t) {
         return std::string("\xE3\xA1", 2) + u32(self) + u16(4661) + u8(1) + u32(self) + u16(4661);
       },
       false},
  };
  int k = 0;
  for (const Query& q : queries) {
    // Each kind from an address of its own, whose budget is full at the start.
    const std::string from = "127.0.1." + std::to_string(++k);
    UdpPeer flooder(from.c_str());
    const std::string bytesOut = q.bytes(addressId(from.c_str()), flooder.port());
    // One query from an address of its own: what a single spoofed datagram draws.
    const std::string lone = "127.0.2." + std::to_string(k);
    UdpPeer single(lone.c_str());
    single.send(server.process().udpPort(), q.bytes(addressId(lone.c_str()), single.port()));
    const size_t singleOut = single.receive(500, nullptr);
    const auto start = Clock::now();
    size_t bytes = 0, datagrams = 0;
    for (int i = 0; i < 1500; ++i) {
      flooder.send(server.process().udpPort(), bytesOut);
      if (i % 50 == 0) bytes += flooder.receive(0, &datagrams);
    }
    bytes += flooder.receive(500, &datagrams);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A full second's budget at the start, refilled at the budget's rate, and one
    // datagram that may pass the last tokens.
    const double allowed = HostileLimits::kUdpBudget * (1.0 + seconds) + 3072;
    EXPECT_LE(static_cast<double>(bytes), allowed)
        << q.what << ": " << datagrams << " datagrams in " << seconds << " s";
    // The figures of docs/performance.md (bytes out for each byte in).
    std::printf("[ figures  ] %s: one query %zu B -> %zu B (%.1fx); 1500 queries %zu B -> %zu B (%.2fx)\n",
                q.what, bytesOut.size(), singleOut, static_cast<double>(singleOut) / bytesOut.size(),
                1500 * bytesOut.size(), bytes, static_cast<double>(bytes) / (1500.0 * bytesOut.size()));
    if (q.answered) {
      EXPECT_GT(bytes, 0u) << q.what;
    } else {
      EXPECT_EQ(bytes, 0u) << q.what;
    }
    // Another address has a budget of its own.
    UdpPeer other("127.0.0.3");
    other.send(server.process().udpPort(), marker + u8(0x96) + u32(9));
    EXPECT_EQ(other.receiveOne(2000), 14u) << q.what;
  }
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

// Reflection from many spoofed sources: each address's budget is whole, so only the
// budget for all answers together holds what the server sends in all.
TEST(LimitsHostileTest, SearchesFromManySourcesAreHeldToTheBudgetForAllAnswers) {
  constexpr int kTotal = 65536;
  HostileServer server("udpTotalBudget=" + std::to_string(kTotal) + "\n");
  ASSERT_TRUE(server.start());
  Publisher publisher("127.0.0.5");
  ASSERT_TRUE(publisher.start(server.port(), 0x46, 2000, HostileLimits::kFiles));
  const std::string query = std::string("\xE3\x98", 2) + searchBytes(new SN_AnyString("flood"));
  std::vector<std::unique_ptr<UdpPeer>> sources;
  for (int i = 0; i < 200; ++i)
    sources.push_back(std::make_unique<UdpPeer>(("127.0.3." + std::to_string(1 + i)).c_str()));
  const auto start = Clock::now();
  size_t in = 0, out = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto& source : sources) {
      source->send(server.process().udpPort(), query);
      in += query.size();
    }
    for (auto& source : sources) out += source->receive(0, nullptr);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last answers on their way
  for (auto& source : sources) out += source->receive(0, nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("[ figures  ] 200 sources x 5 searches: %zu B in, %zu B out (%.1fx) in %.2f s\n", in, out,
              static_cast<double>(out) / static_cast<double>(in), seconds);
  // A full second's budget at the start, refilled at its rate, and one datagram more.
  EXPECT_LE(static_cast<double>(out), kTotal * (1.0 + seconds) + 4096);
  EXPECT_GT(out, 0u);
  EXPECT_TRUE(server.witnessServed());
}

// Server lists nobody asked for: the server never called the sender, so not one of the
// servers they invent is taken up.
TEST(LimitsHostileTest, UnsolicitedServerListsTeachNothing) {
  HostileServer server("public=true\nmaxKnownServers=5\n");
  ASSERT_TRUE(server.start());
  UdpPeer sender("127.0.0.2");
  const uint32_t self = addressId("127.0.0.2");
  auto list = [&](uint32_t first, int count) {
    std::string bytes = u8(0xE3) + u8(0xA1) + u32(self) + u16(4661) + u8(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) bytes += u32(0x0A000000u + first + static_cast<uint32_t>(i)) + u16(4661);
    return bytes;
  };
  // Below the bound (4), at it (5), then 40 more past it: none asked for.
  sender.send(server.process().udpPort(), list(1, 4));
  sender.send(server.process().udpPort(), list(100, 1));
  for (int i = 0; i < 4; ++i)
    sender.send(server.process().udpPort(), list(200 + 10 * static_cast<uint32_t>(i), 10));
  // The datagrams are handled in order: a status answer comes after them.
  uint32_t clients = 0, files = 0;
  ASSERT_TRUE(server.status(clients, files));
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
  ASSERT_TRUE(server.process().signal(SIGTERM));
  ASSERT_EQ(server.process().waitExit(), 1);
  std::ifstream saved(server.process().dir().path() + "/serverList.met", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x0E);
  EXPECT_EQ(readU32(bytes, 1), 0u);
}

// ---- the admin port ----

// Strangers filling every client slot without logging in cannot keep a newcomer out:
// it takes the place of the one that waited longest, and logs in at once.
TEST(LimitsHostileTest, ANewcomerGetsInWhileStrangersHoldEverySlot) {
  HostileServer server("maxClients=21\n");
  ASSERT_TRUE(server.start());
  std::vector<std::unique_ptr<TestClient>> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(
        strangers.back()->connect(server.port(), 5000, ("127.0.5." + std::to_string(1 + i / 4)).c_str()));
  }
  ASSERT_TRUE(server.waitClients(21));  // the witness and the strangers: full
  TestClient newcomer;
  const auto came = Clock::now();
  ASSERT_TRUE(newcomer.connect(server.port(), 5000, "127.0.5.100"));
  LoginInfo info;
  info.hashByte = 0x5A;
  EXPECT_NE(newcomer.login(info, 5000), 0u) << "let in and logged in";
  std::printf("[ figures  ] a newcomer beside strangers holding every slot: logged in after %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - came).count());
  int displaced = 0;
  for (auto& stranger : strangers) displaced += stranger->waitClosed(100) ? 1 : 0;
  EXPECT_EQ(displaced, 1) << "the one that waited longest";
  EXPECT_TRUE(server.witnessServed());
}

// Guessing from many addresses at once is held to 20 checked passwords a minute in all:
// of 50 addresses guessing once each, those past the first 20 are not even heard.
TEST(LimitsHostileTest, GuessesFromManyAddressesAreHeldToARateInAll) {
  HostileServer server("adminName=admin\nadminPass=secret\n");
  ASSERT_TRUE(server.start());
  const uint16_t admin = static_cast<uint16_t>(server.process().adminPort());
  int heard = 0;
  for (int i = 0; i < 50; ++i) {
    TestClient guesser;
    ASSERT_TRUE(guesser.connect(admin, 5000, ("127.0.4." + std::to_string(i + 1)).c_str()));
    guesser.send(0x64, wireText("admin") + wireText("guess" + std::to_string(i)));
    EXPECT_TRUE(guesser.waitClosed(3000)) << i;
  }
  // The right password now, from an address that never guessed: the rate holds it too.
  TestClient late;
  ASSERT_TRUE(late.connect(admin, 5000, "127.0.4.200"));
  late.send(0x64, wireText("admin") + wireText("secret"));
  std::optional<ClientFrame> answer = late.read(2000);
  heard += answer.has_value() && answer->body.find("too soon") == std::string::npos ? 1 : 0;
  EXPECT_EQ(heard, 0) << "past the rate no password is checked";
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->body.find("Not Valid: too soon after a failed login"), std::string::npos);
  EXPECT_TRUE(server.witnessServed());
}

// Under an address-space cap, a hundred logged-in publishers each begin an 8 MiB offer
// that cannot be read (the server cannot hold them all at once), then end it: every one
// is refused, those it ran short for among them, and the witness is served throughout.
TEST(LimitsHostileTest, UnderAnAddressSpaceCapEveryOversizedPublisherIsRefusedAndTheWitnessServed) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime cannot bear an address-space cap";
#endif
  HostileServer server;
  server.process().setAddressSpaceLimit(512 * kMiB);
  ASSERT_TRUE(server.start());
  const std::string body = u8(0x15) + u32(1) + std::string(8 * kMiB - 6, '\x01');
  const std::string frame = u8(0xE3) + u32(static_cast<uint32_t>(body.size())) + body;
  const std::string head = frame.substr(0, frame.size() - 1);
  std::vector<std::unique_ptr<TestClient>> publishers;
  for (int i = 0; i < 100; ++i) {
    auto publisher = std::make_unique<TestClient>();
    const std::string from = "127.0.6." + std::to_string(1 + i / 4);
    ASSERT_TRUE(publisher->connect(server.port(), 5000, from.c_str())) << i;
    LoginInfo info;
    info.hashByte = static_cast<uint8_t>(i);
    ASSERT_NE(publisher->login(info), 0u) << i;
    publisher->drain(20);
    publishers.push_back(std::move(publisher));
  }
  // One deadline for the whole case, so that a server that stops reading cannot hold it.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  auto msLeft = [&] {
    return static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  // A send the server stops taking (it dropped that publisher) ends the case for it.
  for (auto& publisher : publishers) publisher->sendRawWithin(head, std::min(5000, msLeft()));
  EXPECT_TRUE(server.witnessServed()) << "served with the offers half read";
  for (auto& publisher : publishers) publisher->sendRawWithin(frame.substr(frame.size() - 1), 100);
  int refused = 0;
  for (auto& publisher : publishers) refused += publisher->waitClosed(std::min(10000, msLeft())) ? 1 : 0;
  EXPECT_EQ(refused, 100);
  if (!server.process().running()) {
    ADD_FAILURE() << "the server ended (status " << server.process().waitExit(1000)
                  << "): " << server.process().collectOutput(100) << server.process().errors();
    return;
  }
  // What the offers took is given back once they are gone.
  while (!server.withinBudget(64 * kMiB) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.withinBudget(64 * kMiB));
  EXPECT_TRUE(server.witnessServed());
}

// Compressed login bombs: a few kilobytes inflating to a record of a million tags. The
// record is read no further than its bounds, so twenty of them at once cost the server
// little more than the frames they inflate to, and the witness is served meanwhile.
TEST(LimitsHostileTest, CompressedLoginBombsAreRefusedAtTheirBounds) {
  HostileServer server("compression=true\n");
  ASSERT_TRUE(server.start());
  std::string record = std::string(16, '\x66') + u32(0) + u16(0) + u32(1000000);
  const std::string tag = u8(3) + u16(1) + u8(0x30) + u32(7);  // an integer tag
  record.reserve(record.size() + 1000000 * tag.size());
  for (int i = 0; i < 1000000; ++i) record += tag;
  const std::string bomb = zlibPack(record, 9);
  ASSERT_LT(bomb.size(), 64u * 1024) << "a few kilobytes on the wire";
  std::vector<std::unique_ptr<TestClient>> bombers;
  for (int i = 0; i < 20; ++i) {
    bombers.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(
        bombers.back()->connect(server.port(), 5000, ("127.0.1." + std::to_string(2 + i % 5)).c_str()));
  }
  for (auto& bomber : bombers) ASSERT_TRUE(bomber->sendCompressed(0x01, bomb));
  // The witness asks at once, while the bombs are being refused.
  const auto asked = Clock::now();
  EXPECT_TRUE(server.witnessServed());
  const double witnessMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  uint64_t highest = server.residentBytes();
  for (auto& bomber : bombers) {
    EXPECT_TRUE(bomber->waitClosed(5000)) << "refused";
    highest = std::max(highest, server.residentBytes());
  }
  std::printf(
      "[ figures  ] 20 compressed login bombs of %zu B: witness answered in %.1f ms; highest reading "
      "%.1f MiB over the baseline\n",
      bomb.size(), witnessMs, static_cast<double>(highest - std::min(highest, server.baseline())) / kMiB);
  EXPECT_TRUE(server.witnessServed());
#ifndef OMBRIX_SANITIZED
  // (A sanitizer's allocator keeps what is freed in its quarantine, 256 MiB of it.)
  EXPECT_TRUE(waitFor([&] { return server.withinBudget(16 * kMiB); }, 2000))
      << (server.residentBytes() - server.baseline()) / kMiB << " MiB over the baseline";
#endif
}

TEST(LimitsHostileTest, AdminFloodsAndGuessesAreHeldOff) {
  HostileServer server("adminName=admin\nadminPass=secret\nadminLoginTimeout=4\n");
  ASSERT_TRUE(server.start());
  const uint16_t admin = static_cast<uint16_t>(server.process().adminPort());
  // A flood of connections that never log in from one address: 2 may wait, the rest
  // are closed at once, and the operator from another address still gets in.
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(flood.back()->connect(admin, 5000, "127.0.0.2")) << i;
  }
  int closedAtOnce = 0;
  for (auto& peer : flood) closedAtOnce += peer->waitClosed(300) ? 1 : 0;
  EXPECT_EQ(closedAtOnce, 18);
  {
    TestClient operatorPeer;
    const auto came = Clock::now();
    ASSERT_TRUE(operatorPeer.connect(admin, 5000, "127.0.0.5"));
    operatorPeer.send(0x64, wireText("admin") + wireText("secret"));
    std::optional<ClientFrame> valid = operatorPeer.read(3000);
    ASSERT_TRUE(valid.has_value()) << "the operator gets in beside the flood";
    std::printf("[ figures  ] the operator beside 20 held admin connections: in after %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - came).count());
    EXPECT_EQ(valid->body, wireText("Valid\n"));
  }
  // Those waiting go once their 4 seconds are over.
  int closedLater = 0;
  for (auto& peer : flood) closedLater += peer->waitClosed(6000) ? 1 : 0;
  EXPECT_EQ(closedLater, 20);

  auto loginAnswers = [&](const char* from, const std::string& password) {
    TestClient peer;
    if (!peer.connect(admin, 5000, from)) return false;
    peer.send(0x64, wireText("admin") + wireText(password));
    peer.send(0x66, wireText("g"));
    std::optional<ClientFrame> answer = peer.read(3000);
    // Only the refusal unheard is answered with a text of its own.
    return answer.has_value() && answer->opcode == 0x38 && answer->body.find("too soon") == std::string::npos;
  };
  // Guessing: a wrong password is dropped, and the right one right after it is not
  // even heard; after the second of waiting it is. Another address never waited.
  EXPECT_FALSE(loginAnswers("127.0.0.3", "guess"));
  EXPECT_FALSE(loginAnswers("127.0.0.3", "secret"));
  EXPECT_TRUE(loginAnswers("127.0.0.4", "secret"));
  waitFor([] { return false; }, 1200);
  EXPECT_TRUE(loginAnswers("127.0.0.3", "secret"));
  EXPECT_TRUE(server.witnessServed());
  EXPECT_TRUE(server.withinBudget(16 * kMiB));
}

}  // namespace
