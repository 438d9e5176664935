// The UDP service of the real server (keyword index, the default): clients publish
// over TCP, a loopback UDP socket queries the door on the client port plus 4.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/records/meta.h"
#include "server/search/search_node.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

std::string op(uint8_t opcode) { return std::string{'\xE3', static_cast<char>(opcode)}; }

// A loopback UDP socket that asks one door and reads the answers.
class UdpAsker {
 public:
  explicit UdpAsker(int doorPort) : doorPort_(doorPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~UdpAsker() { ::close(fd_); }
  void send(const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(doorPort_));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Sends query, then a status query with a marker value; gives every answer that came
  // before the status answer (the door answers datagrams in the order they arrived).
  // Fails the test when the status answer does not come.
  // An empty query sends the status query alone.
  std::vector<std::string> ask(const std::string& query) {
    if (!query.empty()) send(query);
    const uint32_t mark = ++marks_;
    send(op(0x96) + u32(mark));
    std::vector<std::string> answers;
    char buffer[4096];
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::string answer(buffer, static_cast<size_t>(n));
      if (answer.size() == 14 && answer.substr(0, 2) == op(0x97) && readU32(answer, 2) == mark) {
        lastStatus_ = answer;
        return answers;
      }
      answers.push_back(answer);
    }
    ADD_FAILURE() << "the door did not answer the status query";
    return answers;
  }
  const std::string& lastStatus() const { return lastStatus_; }

  UdpAsker(const UdpAsker&) = delete;
  UdpAsker& operator=(const UdpAsker&) = delete;

 private:
  int fd_ = -1;
  int doorPort_;
  uint32_t marks_ = 0x1000;
  std::string lastStatus_;
};

class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.writeSettings("console=false\nthisIP=127.0.0.1\n");
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
    // A high-ID client from 127.0.0.1 shares three files, a low-ID one from 127.0.0.2
    // shares one more.
    high_ = login(0x10, "high sharer", "127.0.0.1", &listener_);
    low_ = login(0x20, "low sharer", "127.0.0.2", nullptr);
    ASSERT_TRUE(high_->send(0x15, offer({1, 2, 3}, "alpha song")));
    ASSERT_TRUE(low_->send(0x15, offer({9}, "lowonly tune")));
    // Published once the UDP status counts them: two clients, four publications.
    uint32_t files = 0;
    for (int i = 0; i < 50 && files != 4; ++i) {
      asker_.ask("");
      ASSERT_EQ(asker_.lastStatus().size(), 14u);
      files = readU32(asker_.lastStatus(), 10);
      if (files != 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(readU32(asker_.lastStatus(), 6), 2u);
    ASSERT_EQ(files, 4u);
  }

  std::unique_ptr<TestClient> login(uint8_t hashByte, const char* name, const char* address,
                                    TestListener* listener) {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->connect(static_cast<uint16_t>(server_.port()), 5000, address));
    LoginInfo info;
    info.hashByte = hashByte;
    info.name = name;
    info.port = listener ? listener->port() : 1;
    EXPECT_NE(c->login(info), 0u);
    c->drain(200);
    return c;
  }
  static std::string offer(const std::vector<uint32_t>& ns, const std::string& name) {
    std::vector<std::unique_ptr<Meta>> records;
    std::vector<Meta*> raw;
    for (uint32_t n : ns) {
      records.push_back(fileRecord(n, name + " " + std::to_string(n)));
      raw.push_back(records.back().get());
    }
    return recordListBytes(raw);
  }
  static std::string search(const char* text) { return searchBytes(new SN_AnyString(text)); }
  // Names of the records in 0x99 answers.
  static std::set<std::string> names(const std::vector<std::string>& answers) {
    std::set<std::string> out;
    for (const std::string& answer : answers) {
      EXPECT_EQ(answer.substr(0, 2), op(0x99));
      std::unique_ptr<Meta> record;
      size_t offset = 2;
      EXPECT_TRUE(readRecord(answer, offset, record));
      EXPECT_EQ(offset, answer.size());
      if (record) out.insert(recordName(*record));
    }
    return out;
  }

  ServerProcess server_;
  TestListener listener_{"127.0.0.1"};
  UdpAsker asker_{server_.udpPort()};
  std::unique_ptr<TestClient> high_;
  std::unique_ptr<TestClient> low_;
};

TEST_F(UdpTest, SearchesAnswerOneDatagramPerResult) {
  EXPECT_EQ(names(asker_.ask(op(0x98) + search("alpha"))),
            (std::set<std::string>{"alpha song 1", "alpha song 2", "alpha song 3"}));
  EXPECT_TRUE(asker_.ask(op(0x98) + search("lowonly")).empty()) << "only files with a high-ID source";
  EXPECT_EQ(names(asker_.ask(op(0x9D) + search("sharer"))),
            (std::set<std::string>{"high sharer", "low sharer"}));
}

TEST_F(UdpTest, SourcesOfAFile) {
  std::vector<std::string> answers = asker_.ask(op(0x9A) + fileHash(2));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], op(0x9B) + fileHash(2) + u8(1) + u32(addressId("127.0.0.1")) + u16(listener_.port()));
  EXPECT_TRUE(asker_.ask(op(0x9A) + fileHash(77)).empty());
}

TEST_F(UdpTest, CallbackReachesALowIdClientOverItsConnection) {
  // The low-ID client's ID: the one a file it shares is listed under.
  std::vector<std::string> sources = asker_.ask(op(0x9A) + fileHash(9));
  ASSERT_EQ(sources.size(), 1u);
  const uint32_t lowId = readU32(sources[0], 19);
  ASSERT_LE(lowId, 0xFFFFFFu);

  const uint32_t asker = addressId("127.0.0.1");
  EXPECT_TRUE(asker_.ask(op(0x9C) + u32(asker) + u16(4662) + u32(lowId)).empty());
  std::optional<ClientFrame> asked = low_->readUntil(0x35);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->body, u32(asker) + u16(4662));

  std::vector<std::string> failed = asker_.ask(op(0x9C) + u32(asker) + u16(4662) + u32(0xABCDE));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], op(0x9E) + u32(0xABCDE));
}

TEST_F(UdpTest, ServerMessagesAreIgnoredWhileNotPublic) {
  EXPECT_TRUE(asker_.ask(op(0xA0) + u32(addressId("127.0.0.1")) + u16(4000)).empty());
  EXPECT_TRUE(asker_.ask(op(0xA1) + u32(addressId("127.0.0.1")) + u16(4000) + u8(0)).empty());
  ASSERT_TRUE(high_->send(0x14));
  std::optional<ClientFrame> list = high_->readUntil(0x32);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->body, std::string(1, '\0'));
}

TEST_F(UdpTest, BadDatagramsNeverStopTheDoor) {
  const std::string bad[] = {
      std::string("\x00\x96\x01\x02\x03\x04", 6),  // wrong marker
      "\xE3",                                      // no opcode
      op(0x96) + "\x01",                           // status cut short
      op(0x98) + "\x07\x07\x07",                   // not a search tree
      op(0x98) + "\x00\x00\x01",                   // tree cut short
      op(0x9C) + u32(1),                           // callback cut short
      op(0x66),                                    // unknown opcode
      op(0x9D) + std::string(5000, '\x01'),        // larger than the receive buffer
  };
  for (const std::string& datagram : bad) EXPECT_TRUE(asker_.ask(datagram).empty()) << datagram.size();
  EXPECT_EQ(names(asker_.ask(op(0x98) + search("song"))).size(), 3u);
  ASSERT_TRUE(server_.running());
}

// Answers from a server bound to every address leave from the address asked, whatever
// the route to the asker would pick; the description comes from ombrix.ini.
TEST(UdpAddressTest, AnswersComeFromTheAddressAskedWithTheDescription) {
  ServerProcess server;
  server.writeSettings("console=false\nname=Test Index\ndesc=Files for tests\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  auto ask = [&](const char* address, const std::string& query, uint32_t& source) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addressId(address);
    to.sin_port = htons(static_cast<uint16_t>(server.udpPort()));
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    source = 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::string();
    char buffer[4096];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    source = from.sin_addr.s_addr;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  for (const char* address : {"127.0.0.2", "127.0.0.9", "127.0.0.1"}) {
    uint32_t source = 0;
    EXPECT_EQ(ask(address, op(0x96) + u32(5), source).size(), 14u) << address;
    EXPECT_EQ(source, addressId(address)) << address;
    EXPECT_EQ(ask(address, op(0xA2), source), op(0xA3) + wireText("Test Index") + wireText("Files for tests"))
        << address;
    EXPECT_EQ(source, addressId(address)) << address;
  }
  uint32_t source = 0;
  EXPECT_EQ(ask("127.0.0.2", op(0xA2) + u32(0xCAFE), source),
            op(0xA3) + u32(0xCAFE) + u32(2) + std::string("\x02\x01\x00\x01", 4) + wireText("Test Index") +
                std::string("\x02\x01\x00\x0B", 4) + wireText("Files for tests"));
  ::close(fd);
}

}  // namespace
