// Files of 4 GiB and more against the real server, in byte-exact frames: the ID answer's
// flag, a 5 GiB record in both size forms published and found whole by a client that
// announced large files and left out for one that did not, 64-bit size comparisons, the
// long UDP status answer, and offers that end before their count, which keep what they
// hold. With the setting off every byte is as it always was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"
#include "support/zlib_bytes.h"

namespace {

constexpr uint8_t kLogin = 0x01;
constexpr uint8_t kOffer = 0x15;
constexpr uint8_t kSearch = 0x16;
constexpr uint8_t kListRooms = 0x1D;
constexpr uint8_t kResults = 0x33;
constexpr uint8_t kRoomList = 0x39;
constexpr uint8_t kId = 0x40;
constexpr uint32_t kLargeFiles = 0x100;
constexpr uint64_t kFiveGiB = 5ull << 30;

std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32)); }
std::string name1(uint8_t id) { return u16(1) + u8(id); }
std::string nameTag(const std::string& text) { return u8(2) + name1(0x01) + wireText(text); }
std::string size32(uint32_t size) { return u8(3) + name1(0x02) + u32(size); }
std::string size64(uint64_t size) { return u8(0x0B) + name1(0x02) + u64(size); }
std::string sizeHigh(uint32_t high) { return u8(3) + name1(0x3A) + u32(high); }

// A record's network form: hash from n, ID and port 0 (the server stamps its own).
std::string record(uint32_t n, const std::vector<std::string>& tags) {
  std::string bytes = fileHash(n) + u32(0) + u16(0) + u32(static_cast<uint32_t>(tags.size()));
  for (const std::string& tag : tags) bytes += tag;
  return bytes;
}

// The three files of the large-file tests: 5 GiB with a 64-bit size, 5 GiB as the pair
// of 32-bit tags, and 1000 bytes.
const std::string kWideRecord = record(1, {nameTag("film wide.mkv"), size64(kFiveGiB)});
const std::string kPairRecord = record(2, {nameTag("film pair.iso"), size32(static_cast<uint32_t>(kFiveGiB)),
                                           sizeHigh(static_cast<uint32_t>(kFiveGiB >> 32))});
const std::string kSmallRecord = record(3, {nameTag("film small.txt"), size32(1000)});

std::unique_ptr<ServerProcess> startServer(const std::string& lines) {
  auto server = std::make_unique<ServerProcess>();
  server->writeSettings("console=false\nthisIP=127.0.0.1\n" + lines);
  if (!server->start() || !server->waitListening(server->port())) return nullptr;
  return server;
}

// Logs in from address with the capability tag (none when negative); the ID frame.
std::optional<ClientFrame> logIn(TestClient& client, uint16_t port, const char* address, uint8_t hashByte,
                                 int32_t capabilities, uint16_t announced = 1) {
  if (!client.connect(port, 5000, address)) return std::nullopt;
  LoginInfo info;
  info.hashByte = hashByte;
  info.port = announced;
  info.capabilities = capabilities;
  if (!client.send(kLogin, loginBody(info))) return std::nullopt;
  std::optional<ClientFrame> id = client.readUntil(kId, 15000);
  client.drain(200);
  return id;
}

// The room list answer comes after the answers to everything sent before it.
bool barrier(TestClient& client) {
  return client.send(kListRooms) && client.readUntil(kRoomList).has_value();
}

// A search's answer split into its records' bytes (read by their structure alone, so
// 64-bit tags need no record class), and the more flag.
struct Found {
  bool ok = false;
  std::vector<std::string> records;
};
Found searchFor(TestClient& client, const std::string& expression) {
  Found found;
  if (!client.send(kSearch, expression)) return found;
  std::optional<ClientFrame> page = client.readUntil(kResults);
  if (!page) return found;
  const std::string& b = page->body;
  size_t at = 4;
  const uint32_t count = readU32(b, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = at;
    at += 22;
    const uint32_t tags = readU32(b, at);
    at += 4;
    for (uint32_t t = 0; t < tags; ++t) {
      const uint8_t kind = static_cast<uint8_t>(b[at]);
      at += 3 + readU16(b, at + 1);
      at += kind == 1 ? 16 : kind == 3 ? 4 : kind == 0x0B ? 8 : 2 + readU16(b, at);
    }
    found.records.push_back(b.substr(start, at - start));
  }
  found.ok = at + 1 == b.size();
  return found;
}

// The name of a record's bytes (its first tag, a Name tag in these tests).
std::string nameOf(const std::string& bytes) { return bytes.substr(26 + 6, readU16(bytes, 26 + 4)); }

std::string anyText(const std::string& text) { return u8(0x01) + wireText(text); }
std::string andNode(const std::string& left, const std::string& right) {
  return u8(0) + u8(0) + left + right;
}
std::string sizeCompare32(uint8_t op, uint32_t value) { return u8(3) + u32(value) + u8(op) + name1(0x02); }
std::string sizeCompare64(uint8_t op, uint64_t value) { return u8(8) + u64(value) + u8(op) + name1(0x02); }

// A loopback UDP socket for the door's status answer.
class UdpSocket {
 public:
  explicit UdpSocket(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~UdpSocket() { ::close(fd_); }
  std::string ask(const std::string& bytes) {
    send(bytes);
    return readOne();
  }
  void send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Sends query and then a status query; every answer before the status answer (the
  // door answers in the order datagrams came).
  std::vector<std::string> askAll(const std::string& query) {
    std::vector<std::string> answers;
    send(query);
    for (std::string answer = ask(std::string("\xE3\x96", 2) + u32(0x5EE)); !answer.empty();
         answer = readOne()) {
      if (answer.substr(0, 2) == std::string("\xE3\x97", 2) && readU32(answer, 2) == 0x5EE) return answers;
      answers.push_back(answer);
    }
    ADD_FAILURE() << "no status answer";
    return answers;
  }
  std::string readOne() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

 private:
  int fd_ = -1;
  int port_;
};

// Waits until the server counts files publications (the UDP status's last field of
// the short form).
bool waitForFiles(UdpSocket& udp, uint32_t files) {
  for (int i = 0; i < 100; ++i) {
    const std::string status = udp.ask(std::string("\xE3\x96", 2) + u32(7));
    if (status.size() >= 14 && readU32(status, 10) == files) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(LargeFilesTest, FoundWholeByClientsThatTakeThemAndLeftOutForOthers) {
  auto server = startServer("largeFiles=true\nmaxClients=321\nmaxFilesPerClient=777\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());

  TestListener listener;
  TestClient publisher;
  std::optional<ClientFrame> id = logIn(publisher, port, "127.0.0.1", 0x31, 0x71D, listener.port());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->body, u32(addressId("127.0.0.1")) + u32(kLargeFiles)) << "the flags field, with 0x100 alone";
  ASSERT_TRUE(publisher.send(kOffer, u32(3) + kWideRecord + kPairRecord + kSmallRecord));
  ASSERT_TRUE(barrier(publisher));

  TestClient wide;
  ASSERT_TRUE(logIn(wide, port, "127.0.0.2", 0x32, static_cast<int32_t>(kLargeFiles)).has_value());
  TestClient narrow;
  ASSERT_TRUE(logIn(narrow, port, "127.0.0.3", 0x33, 0x1D).has_value());

  // In the form each came in, byte for byte but for the source the server stamps.
  const std::string source = u32(addressId("127.0.0.1")) + u16(listener.port());
  auto stamped = [&](const std::string& bytes, const std::string& availability) {
    std::string out = bytes.substr(0, 16) + source + u32(readU32(bytes, 22) + 1) + bytes.substr(26);
    return out + u8(3) + name1(0x15) + availability;
  };
  Found all = searchFor(wide, anyText("film"));
  ASSERT_TRUE(all.ok);
  ASSERT_EQ(all.records.size(), 3u);
  EXPECT_EQ(all.records[0], stamped(kWideRecord, u32(1)));
  EXPECT_EQ(all.records[1], stamped(kPairRecord, u32(1)));
  EXPECT_EQ(all.records[2], stamped(kSmallRecord, u32(1)));

  Found some = searchFor(narrow, anyText("film"));
  ASSERT_TRUE(some.ok);
  ASSERT_EQ(some.records.size(), 1u) << "a client that did not announce 0x100 gets no size it cannot hold";
  EXPECT_EQ(nameOf(some.records[0]), "film small.txt");

  // Sizes compare in 64 bits, with either operand.
  struct Case {
    const char* what;
    std::string expression;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"64-bit operand, greater than 4 GiB",
       andNode(anyText("film"), sizeCompare64(1, 4ull << 30)),
       {"film wide.mkv", "film pair.iso"}},
      {"64-bit operand, equal to 5 GiB", sizeCompare64(0, kFiveGiB), {"film wide.mkv", "film pair.iso"}},
      {"64-bit operand, below 5 GiB",
       andNode(anyText("film"), sizeCompare64(2, kFiveGiB)),
       {"film small.txt"}},
      {"32-bit operand against 64-bit sizes",
       andNode(anyText("film"), sizeCompare32(3, 1000)),
       {"film wide.mkv", "film pair.iso", "film small.txt"}},
      {"32-bit operand, 3 GiB taken unsigned",
       andNode(anyText("film"), sizeCompare32(1, 3u << 30)),
       {"film wide.mkv", "film pair.iso"}},
  };
  for (const Case& c : cases) {
    Found found = searchFor(wide, c.expression);
    ASSERT_TRUE(found.ok) << c.what;
    std::vector<std::string> names;
    for (const std::string& r : found.records) names.push_back(nameOf(r));
    EXPECT_EQ(names, c.names) << c.what;
  }

  // The long status answer: users and files, then the limits, the UDP flags and the
  // low-ID users (the two searchers).
  UdpSocket udp(server->udpPort());
  EXPECT_EQ(udp.ask(std::string("\xE3\x96", 2) + u32(0xA1B2C3D4)),
            std::string("\xE3\x97", 2) + u32(0xA1B2C3D4) + u32(3) + u32(3) + u32(321) + u32(777) + u32(777) +
                u32(kLargeFiles) + u32(2));
  // Over UDP only a query with a 64-bit operand shows that its asker takes large files.
  struct UdpCase {
    const char* what;
    std::string expression;
    size_t answers;
  };
  const UdpCase udpCases[] = {
      {"a plain query gets the small file alone", anyText("film"), 1},
      {"one with a 64-bit operand gets all three", andNode(anyText("film"), sizeCompare64(3, 0)), 3},
  };
  for (const UdpCase& c : udpCases) {
    std::vector<std::string> answers = udp.askAll(std::string("\xE3\x98", 2) + c.expression);
    ASSERT_EQ(answers.size(), c.answers) << c.what;
    for (const std::string& answer : answers)
      EXPECT_EQ(answer.substr(0, 2), std::string("\xE3\x99", 2)) << c.what;
    if (c.answers == 1) {
      EXPECT_EQ(nameOf(answers[0].substr(2)), "film small.txt");
    }
  }
}

TEST(LargeFilesTest, OffersThatEndBeforeTheirCountKeepWhatTheyHoldAndTheConnection) {
  auto server = startServer("largeFiles=true\ncompression=true\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());
  UdpSocket udp(server->udpPort());

  TestListener listener;
  TestClient client;
  ASSERT_TRUE(logIn(client, port, "127.0.0.1", 0x41, 0x71D, listener.port()).has_value());
  // A plain frame that counts one record and holds none.
  ASSERT_TRUE(client.send(kOffer, u32(1)));
  ASSERT_TRUE(barrier(client));
  // A compressed frame that counts 200 records and holds 199.
  std::string records;
  for (uint32_t n = 100; n < 299; ++n)
    records += record(n, {nameTag("tune " + std::to_string(n)), size32(n)});
  ASSERT_TRUE(client.sendCompressed(kOffer, zlibPack(u32(200) + records)));
  ASSERT_TRUE(barrier(client));
  EXPECT_TRUE(waitForFiles(udp, 199));
  // A record after the first that cannot be delimited ends the offer; the ones before stay.
  ASSERT_TRUE(
      client.send(kOffer, u32(3) + record(400, {nameTag("kept one")}) + record(401, {u8(7) + name1(1)})));
  ASSERT_TRUE(barrier(client)) << "the connection stays";
  EXPECT_TRUE(waitForFiles(udp, 200));
  Found found = searchFor(client, anyText("tune"));
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(found.records.size(), 199u);
}

TEST(LargeFilesTest, OffTheBytesAreAsTheyWere) {
  auto server = startServer("compression=false\n");
  ASSERT_NE(server, nullptr);
  const uint16_t port = static_cast<uint16_t>(server->port());
  UdpSocket udp(server->udpPort());

  TestListener listener;
  TestClient client;
  std::optional<ClientFrame> id = logIn(client, port, "127.0.0.1", 0x51, 0x71D, listener.port());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->body, u32(addressId("127.0.0.1"))) << "no flags field";
  EXPECT_EQ(udp.ask(std::string("\xE3\x96", 2) + u32(99)).size(), 14u) << "the short status answer";
  // A record with a 64-bit tag is skipped (the server does not take it), the others kept.
  ASSERT_TRUE(client.send(kOffer, u32(2) + kWideRecord + kSmallRecord));
  ASSERT_TRUE(barrier(client));
  EXPECT_TRUE(waitForFiles(udp, 1));
  Found found = searchFor(client, anyText("film"));
  ASSERT_TRUE(found.ok);
  ASSERT_EQ(found.records.size(), 1u);
  EXPECT_EQ(nameOf(found.records[0]), "film small.txt");
  // A 64-bit operand is an unknown node kind: the search does not parse.
  ASSERT_TRUE(client.send(kSearch, sizeCompare64(1, 1)));
  EXPECT_TRUE(client.waitClosed());
}

}  // namespace
