// The UDP door over real loopback sockets: a test socket sends a datagram to the door,
// the door's doTask runs on the test thread, and the answers are read back. The file
// index, the client table and the discovery lists are the process-wide ones.
#include "server/service/ex_client_door.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_index.h"
#include "server/service/client_connection.h"
#include "server/service/server_discovery.h"
#include "support/recording_channel.h"

namespace {

// Addresses are kept with the first number in the lowest byte: 0x0100007F is stored on a
// little-endian host as 7F 00 00 01, which is already network order, so sendTo puts it into s_addr
// unconverted.
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kHighId = 0x0A00000A;    // 10.0.0.10, a high ID

// The shifts fix the byte order whatever the host's is: le32(2) gives 02 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The braces build a string from a list of two characters, low byte first: 4662 is 0x1236 and
// becomes 36 12.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
// The length prefix has 16 bits, so a text must stay below 65536 bytes or its length would wrap.
std::string str(const std::string& text) { return le16(static_cast<uint16_t>(text.size())) + text; }
// Braces matter here too: with parentheses the first character would be taken as a repeat count
// for the second.
std::string op(uint8_t opcode) { return std::string{'\xE3', static_cast<char>(opcode)}; }

// Search trees in their byte form.
const std::string kAll = "\x04";
std::string anyString(const std::string& text) { return "\x01" + str(text); }

// A UDP socket on 127.0.0.1 with a free port and a large receive buffer.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // To 127.0.0.1, or another loopback address (first number in the lowest byte).
  void sendTo(uint16_t port, const std::string& bytes, uint32_t ip = kLoopback) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The datagrams waiting, each with the address it came from.
  std::vector<std::pair<uint32_t, std::string>> drainWithSources() {
    std::vector<std::pair<uint32_t, std::string>> got;
    std::string buffer(65536, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      got.emplace_back(from.sin_addr.s_addr, std::string(buffer.data(), static_cast<size_t>(n)));
    }
    return got;
  }
  // Everything already waiting: loopback delivers before sendto returns.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    std::string buffer(65536, '\0');
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    return got;
  }

  // A copy would close the same descriptor a second time.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client connection without a socket, with a chosen ID and name.
class SocketlessClient : public ClientConnection {
 public:
  // The hash is made from the low byte of the ID, so clients alive together need IDs that differ
  // there: 5 and 6 give hashes starting 05 C1 and 06 C1. Constructing the object is all a test
  // does to have the client counted and found by the door.
  SocketlessClient(uint32_t id, const char* name) : ClientConnection(nullptr, nullptr) {
    setId(id);
    record().setClientId(id);
    record().setName(name);
    uint8_t hash[16] = {};
    hash[0] = static_cast<uint8_t>(id);
    hash[1] = 0xC1;
    record().setHash(hash);
  }
  // Opcodes of the frames queued on this client, in order.
  std::vector<std::string> queuedBodies() {
    std::vector<std::string> bodies;
    i4_lock guard(sendQueue().lock());
    // The list ends in a node whose item is null, so the walk tests the item and not the node
    // pointer.
    for (PtrList::Node* n = sendQueue().head(); n->item; n = n->next) {
      auto* packet = static_cast<Packet*>(n->item);
      bodies.emplace_back(reinterpret_cast<const char*>(packet->body().buffer()), packet->bodyLength());
    }
    return bodies;
  }
};

class ExClientDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (i4_get_network() == nullptr) i4_set_network(new i4_tcpip_network());
    setFileIndex(new FileIndex());
    fileIndex()->initialise(97);
    savedPublic_ = serverSettings()->isPublic_;
    // The budgets for answers past their query's size and for all answers together are
    // off but where a case tests them (one page of everything passes both at once).
    savedLarge_ = serverSettings()->udpLargeAnswerBudget_;
    savedTotal_ = serverSettings()->udpTotalBudget_;
    serverSettings()->udpLargeAnswerBudget_ = 0;
    serverSettings()->udpTotalBudget_ = 0;
    door_ = std::make_unique<ExClientDoor>(nullptr, 0, 500);
    ASSERT_NE(door_->socket(), nullptr);
    std::unique_ptr<i4_ip_address> local(door_->socket()->local_address());
    doorPort_ = local->port();
  }
  void TearDown() override {
    serverSettings()->isPublic_ = savedPublic_;
    serverSettings()->udpLargeAnswerBudget_ = savedLarge_;
    serverSettings()->udpTotalBudget_ = savedTotal_;
    ServerDiscovery* discovery = serverDiscovery();
    discovery->liveServers().clear();
    discovery->knownServers().deleteAll();
  }

  // Sends one datagram and lets the door read what is waiting; gives the answers.
  std::vector<std::string> ask(const std::string& datagram) {
    // Loopback delivery is complete when sendto returns, so one doTask on this thread finds the
    // datagram and its answers are already waiting for drain. No sleep or polling is needed.
    asker_.sendTo(doorPort_, datagram);
    door_->doTask(nullptr);
    return asker_.drain();
  }

  // Publishes a file with one source per ID given.
  void publish(uint8_t key, const std::vector<uint32_t>& sources, const std::string& name = "file") {
    FileList list;
    // Each source is a record of its own, and equal hashes make them sources of one file.
    // Publishing key 1 with two IDs gives one search hit but two entries in the status count.
    for (uint32_t id : sources) {
      auto* record = new Meta();
      record->setHash(hashOf(key));
      record->setClientId(id);
      record->setPort(4662);
      record->setName(name.c_str());
      list.append(record);
    }
    fileIndex()->publish(list);
  }
  static const uint8_t* hashOf(uint8_t key) {
    // Static rows keep the returned pointer valid after the call and let hashes of different keys
    // be used together. The bytes wrap at 256, so key 250 gives FA to FF and then 00 to 09; the
    // first byte alone tells keys apart.
    static uint8_t hashes[256][16];
    for (int i = 0; i < 16; ++i) hashes[key][i] = static_cast<uint8_t>(key + i);
    return hashes[key];
  }
  static std::string hashText(uint8_t key) {
    return std::string(reinterpret_cast<const char*>(hashOf(key)), 16);
  }

  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  Peer asker_;
  std::unique_ptr<ExClientDoor> door_;
  uint16_t doorPort_ = 0;
  bool savedPublic_ = false;
  int32_t savedLarge_ = 0;
  int32_t savedTotal_ = 0;
};

TEST_F(ExClientDoorTest, StatusEchoesTheValueWithTheClientAndFileCounts) {
  SocketlessClient a(5, "a"), b(6, "b");
  publish(1, {kHighId, 7});
  publish(2, {kHighId});
  const std::vector<std::string> answers = ask(op(0x96) + le32(0xDEADBEEF));
  ASSERT_EQ(answers.size(), 1u);
  // Two clients are alive. The second count is 3 and not 2 because it counts a file once per
  // source: two for key 1 and one for key 2.
  EXPECT_EQ(answers[0], op(0x97) + le32(0xDEADBEEF) + le32(2) + le32(3));
}

TEST_F(ExClientDoorTest, FileSearchAnswersOneDatagramPerFileWithAHighIdSource) {
  publish(1, {kHighId}, "alpha one");
  publish(2, {7, 8}, "alpha two");  // low-ID sources only: invisible to the door's ID 0
  publish(3, {9, kHighId}, "alpha three");
  publish(4, {kHighId}, "beta");

  std::vector<std::string> answers = ask(op(0x98) + anyString("alpha"));
  // The hits are compared as a set, since the order of the answers is not part of what is tested.
  // The hash sits in bytes 2 to 17, right after the marker and opcode.
  std::set<std::string> hashes;
  for (const std::string& answer : answers) {
    ASSERT_GT(answer.size(), 18u);
    EXPECT_EQ(answer.substr(0, 2), op(0x99));
    hashes.insert(answer.substr(2, 16));
  }
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(hashes, (std::set<std::string>{hashText(1), hashText(3)}));

  // The answer is the record in its network form.
  uint8_t bytes[512];
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  {
    // The scope releases the read lock before the door runs its own search on the same index.
    i4_read_lock guard(fileIndex()->indexLock());
    fileIndex()->find(hashOf(4))->writeRecord(stream);
  }
  answers = ask(op(0x98) + anyString("beta"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], op(0x99) + std::string(reinterpret_cast<char*>(bytes), stream.tell()));

  // A file with low-ID sources only looks the same to the asker as no match at all: there is no
  // answer, not even an empty one.
  EXPECT_TRUE(ask(op(0x98) + anyString("two")).empty());
  EXPECT_TRUE(ask(op(0x98) + anyString("nothing")).empty());
}

TEST_F(ExClientDoorTest, FileSearchSendsTheFirstPageOnly) {
  // 250 files exceed the page of 200 while the keys still fit in a byte, so each file keeps its
  // own hash.
  for (int key = 0; key < 250; ++key) publish(static_cast<uint8_t>(key), {kHighId});
  EXPECT_EQ(ask(op(0x98) + kAll).size(), 200u);
  // Nothing is kept between queries: the same query gives the same first page.
  EXPECT_EQ(ask(op(0x98) + kAll).size(), 200u);
}

TEST_F(ExClientDoorTest, AnswersToOneAddressStayWithinItsBudget) {
  // A forged sender would have the server send this: a search for everything, again
  // and again. Past the budget a second, the answers are held back.
  for (int key = 0; key < 250; ++key) publish(static_cast<uint8_t>(key), {kHighId});
  // The budget is process-wide and must be put back. No ASSERT stands between saving and
  // restoring, because a failing one would return from the test early.
  const int32_t saved = serverSettings()->udpReplyBudget_;
  serverSettings()->udpReplyBudget_ = 20000;
  size_t bytes = 0;
  size_t answers = 0;
  // Without a budget the five searches would bring 5 * 200 = 1000 answers.
  for (int i = 0; i < 5; ++i)
    for (const std::string& answer : ask(op(0x98) + kAll)) {
      bytes += answer.size();
      ++answers;
    }
  serverSettings()->udpReplyBudget_ = saved;
  EXPECT_GT(answers, 0u);
  EXPECT_LT(answers, 5u * 200u);
  // The allowance of 2000 bytes is a tenth of a second's worth at 20000 a second, enough for the
  // time the loop takes.
  EXPECT_LE(bytes, 20000u + 2000u) << "a second's budget, and what a few milliseconds add to it";
  // Many answers are held back in this run, but the notice is printed once.
  EXPECT_EQ(channel_.count("UDP answers to 127.0.0.1 held back: more than 20000 bytes a second\n"), 1);
}

// A few bytes that draw a page of answers: what passes four times the query's size is
// held to the lower budget an address; and every answer, to anyone, to the total one.
TEST_F(ExClientDoorTest, AnswersFarLargerThanTheirQueryAndAllAnswersHaveBudgetsToo) {
  for (int key = 0; key < 250; ++key) publish(static_cast<uint8_t>(key), {kHighId});
  struct Case {
    const char* what;
    int32_t large, total;
    const char* message;
  } const cases[] = {
      {"past four times the query", 5000, 0,
       "UDP answers to 127.0.0.1 held back: more than 5000 bytes a second (udpLargeAnswerBudget)\n"},
      {"all answers together", 0, 5000,
       "UDP answers to 127.0.0.1 held back: more than 5000 bytes a second (udpTotalBudget)\n"},
  };
  for (const Case& c : cases) {
    serverSettings()->udpLargeAnswerBudget_ = c.large;
    serverSettings()->udpTotalBudget_ = c.total;
    door_ = std::make_unique<ExClientDoor>(nullptr, 0, 500);
    std::unique_ptr<i4_ip_address> local(door_->socket()->local_address());
    doorPort_ = local->port();
    channel_.clear();
    size_t bytes = 0;
    for (const std::string& answer : ask(op(0x98) + kAll)) bytes += answer.size();
    EXPECT_GT(bytes, 0u) << c.what;
    EXPECT_LE(bytes, 5000u + 4u * 3u + 500u) << c.what << ": the query's four times and a second's budget";
    EXPECT_EQ(channel_.count(c.message), 1) << c.what;
  }
}

TEST_F(ExClientDoorTest, RecordTooLargeForOneDatagramIsSkippedNotCut) {
  // The size of a record named with n characters is its size with none plus n.
  Meta probe;
  probe.setName("");
  uint8_t bytes[64];
  i4_buffer_file stream(bytes, sizeof bytes, 0);
  ASSERT_TRUE(probe.toNetwork(stream));
  const uint32_t bare = stream.tell();
  // Published records gain an "Availability" tag: measure the one the index holds.
  publish(1, {kHighId}, "x");
  // The size is taken from the indexed record because that is what the door writes into an answer;
  // the bare probe is only a lower bound.
  uint32_t indexed = 0;
  {
    i4_read_lock guard(fileIndex()->indexLock());
    uint8_t big[256];
    i4_buffer_file s(big, sizeof big, 0);
    fileIndex()->find(hashOf(1))->writeRecord(s);
    indexed = s.tell() - 1;  // without the one-character name
  }
  ASSERT_GE(indexed, bare);
  // Starting over removes the measured file, so key 1 can be published again with the long name.
  setFileIndex(new FileIndex());
  fileIndex()->initialise(97);

  // An answer is 2 bytes of marker and opcode, the record without its name, and the name. If the
  // record took 60 bytes, fits would be 3072 - 2 - 60 = 3010.
  const uint32_t fits = ExClientDoor::kBufferSize - 2 - indexed;  // answer of exactly 3072 bytes
  publish(1, {kHighId}, "big" + std::string(fits - 3, 'a'));
  // The name is fits + 1 characters long, so the answer would be 3073 bytes. The small file
  // published after it shows that skipping one record does not end the search.
  publish(2, {kHighId}, "big" + std::string(fits - 2, 'b'));  // one byte too many
  publish(3, {kHighId}, "big small");
  std::vector<std::string> answers = ask(op(0x98) + anyString("big"));
  std::set<std::string> hashes;
  for (const std::string& answer : answers) hashes.insert(answer.substr(2, 16));
  EXPECT_EQ(hashes, (std::set<std::string>{hashText(1), hashText(3)}));
  for (const std::string& answer : answers) {
    // The largest record that fits must fill the datagram exactly, which pins the limit from below
    // as the missing key 2 pins it from above.
    if (answer.substr(2, 16) == hashText(1)) {
      EXPECT_EQ(answer.size(), ExClientDoor::kBufferSize);
    }
  }
}

TEST_F(ExClientDoorTest, SourcesListsAtMost230InPublicationOrder) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 300; ++i) ids.push_back(kHighId + (i << 24));
  publish(1, ids);
  std::vector<std::string> answers = ask(op(0x9A) + hashText(1));
  ASSERT_EQ(answers.size(), 1u);
  const std::string& answer = answers[0];
  // The head is 2 + 16 + 1 bytes for opcode, hash and count, and each source takes 6 for ID and
  // port: 19 + 1380 = 1399 bytes.
  ASSERT_EQ(answer.size(), 19u + 6u * 230u);
  EXPECT_EQ(answer.substr(0, 18), op(0x9B) + hashText(1));
  EXPECT_EQ(static_cast<uint8_t>(answer[18]), 230);
  EXPECT_EQ(answer.substr(19, 6), le32(ids[0]) + le16(4662));
  // The last entry starts at 19 + 6 * 229 = 1393. Being the 230th published, it shows that the
  // list is cut at its end.
  EXPECT_EQ(answer.substr(19 + 6 * 229, 6), le32(ids[229]) + le16(4662));

  EXPECT_TRUE(ask(op(0x9A) + hashText(2)).empty());  // no such file
}

TEST_F(ExClientDoorTest, SourcesHashCutShortIsPaddedWithZeros) {
  FileList list;
  auto* record = new Meta();
  // The bytes not named are zero, so the stored hash equals the two sent bytes after padding.
  const uint8_t hash[16] = {0xAB, 0xCD};
  record->setHash(hash);
  record->setClientId(kHighId);
  record->setPort(1);
  list.append(record);
  fileIndex()->publish(list);
  // The answer carries the full 16-byte hash, not the two bytes that were asked with.
  std::vector<std::string> answers = ask(op(0x9A) + "\xAB\xCD");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], op(0x9B) + std::string(reinterpret_cast<const char*>(hash), 16) + '\x01' +
                            le32(kHighId) + le16(1));
}

TEST_F(ExClientDoorTest, CallbackAsksAConnectedLowIdClientOrAnswersThatItIsNotThere) {
  SocketlessClient target(0x42, "target");
  // 0xFFFFFF is refused in both roles: as an asker it counts as a low ID and as a target as a high
  // one. Refusals are silent; only a well-formed request for an absent target gets 0x9E.
  struct Case {
    const char* name;
    uint32_t asker;
    uint32_t targetId;
    bool queued;          // 0x35 on the target
    bool answeredFailed;  // 0x9E back over UDP
  } cases[] = {
      {"connected low-ID target", kLoopback, 0x42, true, false},
      {"target not connected", kLoopback, 0x43, false, true},
      {"asker with a low ID", 0xFFFFFF, 0x42, false, false},
      {"target with a high ID", kLoopback, 0xFFFFFF, false, false},
      {"asker not where the datagram came from", kHighId, 0x42, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target's queue is never emptied between the cases, so each case looks at the growth.
    const size_t before = target.queuedBodies().size();
    std::vector<std::string> answers = ask(op(0x9C) + le32(c.asker) + le16(4662) + le32(c.targetId));
    const std::vector<std::string> queued = target.queuedBodies();
    ASSERT_EQ(queued.size(), before + (c.queued ? 1 : 0));
    if (c.queued) {
      // The target receives the asker's address and port, which is what it needs to connect back;
      // its own ID is left out.
      EXPECT_EQ(queued.back(), std::string("\x35", 1) + le32(c.asker) + le16(4662));
    }
    if (c.answeredFailed) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0], op(0x9E) + le32(c.targetId));
    } else {
      EXPECT_TRUE(answers.empty());
    }
  }
}

TEST_F(ExClientDoorTest, UserSearchAnswersOneDatagramPerMatchingClient) {
  SocketlessClient alice(11, "alice smith"), bob(12, "bob"), alan(13, "alan smith");
  std::vector<std::string> answers = ask(op(0x9D) + anyString("smith"));
  ASSERT_EQ(answers.size(), 2u);
  std::set<std::string> ids;
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.substr(0, 2), op(0x99));
    // Users come under the same opcode as files. After 2 bytes of opcode and 16 of hash, the
    // client ID is at offset 18.
    ids.insert(answer.substr(18, 4));
  }
  EXPECT_EQ(ids, (std::set<std::string>{le32(11), le32(13)}));
}

TEST_F(ExClientDoorTest, ServerMessagesAreTakenOnlyWhilePublicAndFromTheirOwnAddress) {
  Peer server;  // the other server's UDP port; its client port is 4 below
  const uint16_t clientPort = static_cast<uint16_t>(server.port() - 4);
  ServerDiscovery* discovery = serverDiscovery();

  serverSettings()->isPublic_ = false;
  EXPECT_TRUE(ask(op(0xA0) + le32(kLoopback) + le16(clientPort)).empty());
  EXPECT_TRUE(
      ask(op(0xA1) + le32(kLoopback) + le16(clientPort) + '\x01' + le32(kLoopback) + le16(7)).empty());
  EXPECT_EQ(discovery->knownServers().count(), 0);
  EXPECT_TRUE(server.drain().empty());

  serverSettings()->isPublic_ = true;
  // Claiming another address: not taken up, no answer sent there.
  EXPECT_TRUE(ask(op(0xA0) + le32(0x0200007F) + le16(clientPort)).empty());
  EXPECT_EQ(discovery->knownServers().count(), 0);

  EXPECT_TRUE(ask(op(0xA0) + le32(kLoopback) + le16(clientPort)).empty());  // nothing through reply
  ServerMeta* known = discovery->knownServers().findByAddress(kLoopback, clientPort);
  ASSERT_NE(known, nullptr);
  EXPECT_TRUE(discovery->liveServers().records().contains(known));
  std::vector<std::string> answers = server.drain();  // the answer goes to the announced port + 4
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].substr(0, 2), op(0xA1));
  EXPECT_EQ(answers[0].substr(8), std::string("\x01", 1) + le32(kLoopback) + le16(clientPort));

  // A list it sends unasked teaches nothing; its answer to a pass's call teaches the
  // servers it lists.
  const std::string list = op(0xA1) + le32(kLoopback) + le16(clientPort) + '\x02' + le32(kLoopback) +
                           le16(7) + le32(kLoopback) + le16(8);
  EXPECT_TRUE(ask(list).empty());
  EXPECT_EQ(discovery->knownServers().findByAddress(kLoopback, 7), nullptr);
  known->setHistory(3);
  discovery->discoveryPass();
  EXPECT_EQ(server.drain().size(), 1u);  // the call
  EXPECT_TRUE(ask(list).empty());
  EXPECT_EQ(known->history(), 0);
  EXPECT_NE(discovery->knownServers().findByAddress(kLoopback, 7), nullptr);
  EXPECT_NE(discovery->knownServers().findByAddress(kLoopback, 8), nullptr);
}

TEST_F(ExClientDoorTest, AnswersLeaveFromTheAddressTheQueryWasSentTo) {
  // The door listens on every address; the asker sits on 127.0.0.1, so the route alone
  // would answer from 127.0.0.1 whatever address was asked.
  for (uint32_t asked : {0x0200007Fu, 0x0300007Fu, kLoopback}) {
    asker_.sendTo(doorPort_, op(0x96) + le32(asked), asked);
    // Status and description are both asked, so each kind of answer is checked for its source
    // address.
    asker_.sendTo(doorPort_, op(0xA2), asked);
    door_->doTask(nullptr);
    const auto answers = asker_.drainWithSources();
    ASSERT_EQ(answers.size(), 2u) << std::hex << asked;
    for (const auto& [source, bytes] : answers) EXPECT_EQ(source, asked) << std::hex << asked;
  }
}

// Sets the server's name and description for one test.
class DescriptionTest : public ExClientDoorTest {
 protected:
  void SetUp() override {
    ExClientDoorTest::SetUp();
    savedName_ = ownText(kTagName);
    savedDescription_ = ownText(kTagDescription);
  }
  void TearDown() override {
    describe(savedName_, savedDescription_);
    ExClientDoorTest::TearDown();
  }
  static std::string ownText(int32_t id) {
    const void* value = serverRecord().getTagValue(tagIdText(id));
    return value ? static_cast<const char*>(value) : "";
  }
  static void describe(const std::string& name, const std::string& description) {
    serverRecord().setName(name.c_str());
    serverRecord().setTagById(kTagDescription, description.c_str());
  }
  // The server record's own tag in its byte form.
  static std::string ownTagBytes(int32_t id) {
    MetaTag* tag = serverRecord().findTag(tagIdText(id));
    uint8_t buffer[8192];
    i4_buffer_file out(buffer, sizeof buffer, 0);
    tag->toBytes(out);
    return std::string(reinterpret_cast<char*>(buffer), out.tell());
  }

  std::string savedName_, savedDescription_;
};

TEST_F(DescriptionTest, AnsweredPlainOrWithTheChallengeAndTags) {
  describe("Ombrix test", "An index for tests");
  EXPECT_EQ(ask(op(0xA2)),
            std::vector<std::string>{op(0xA3) + str("Ombrix test") + str("An index for tests")});
  const std::string tagged = op(0xA3) + "\x01\x02\x03\x04" + le32(2) + std::string("\x02\x01\x00\x01", 4) +
                             str("Ombrix test") + std::string("\x02\x01\x00\x0B", 4) +
                             str("An index for tests");
  EXPECT_EQ(ask(op(0xA2) + "\x01\x02\x03\x04"), std::vector<std::string>{tagged});
  // The tags are the server record's own, in the byte form every tag is written in.
  EXPECT_EQ(tagged.substr(10), ownTagBytes(kTagName) + ownTagBytes(kTagDescription));
  describe("", "");
  EXPECT_EQ(ask(op(0xA2)), std::vector<std::string>{op(0xA3) + le16(0) + le16(0)});
}

TEST_F(DescriptionTest, MalformedRequestsAreNotAnswered) {
  describe("Ombrix test", "An index for tests");
  // Only 0 or 4 bytes may follow the opcode. 3 and 5 test both sides of the challenge length.
  for (size_t extra : {1, 2, 3, 5, 8, 100}) {
    EXPECT_TRUE(ask(op(0xA2) + std::string(extra, '\x07')).empty()) << extra << " bytes after the opcode";
  }
  EXPECT_EQ(ask(op(0x96) + le32(1)).size(), 1u) << "the door goes on";
}

TEST_F(DescriptionTest, LongTextsAreCutToOneDatagram) {
  describe(std::string(1000, 'n'), std::string(5000, 'd'));
  const std::vector<std::string> plain = ask(op(0xA2));
  ASSERT_EQ(plain.size(), 1u);
  // The name is kept whole and the description takes the cut: 2 bytes of opcode and two 2-byte
  // lengths leave 3072 - 6 - 1000 = 2066 characters for it.
  EXPECT_EQ(plain[0], op(0xA3) + str(std::string(1000, 'n')) + str(std::string(3072 - 6 - 1000, 'd')));
  const std::vector<std::string> tagged = ask(op(0xA2) + le32(9));
  ASSERT_EQ(tagged.size(), 1u);
  // In the tagged form the challenge, the count and the tag heads take more room: 10 + (6 + 1000)
  // + 6 = 1022 bytes, leaving 2050 for the description.
  EXPECT_EQ(tagged[0].size(), 3072u);
  EXPECT_EQ(tagged[0].substr(tagged[0].size() - 10), std::string(10, 'd'));
}

TEST_F(DescriptionTest, AnswersAreBudgeted) {
  describe("Ombrix test", std::string(2000, 'd'));
  const int32_t saved = serverSettings()->udpReplyBudget_;
  // One answer is 2 + 2 + 11 + 2 + 2000 = 2017 bytes. 3000 covers the first and leaves 983, too
  // little for a second one right after it.
  serverSettings()->udpReplyBudget_ = 3000;
  EXPECT_EQ(ask(op(0xA2)).size(), 1u);
  EXPECT_TRUE(ask(op(0xA2)).empty()) << "the second answer is past this second's budget";
  serverSettings()->udpReplyBudget_ = saved;
}

TEST_F(ExClientDoorTest, BadDatagramsNeverStopTheDoor) {
  // Server messages are dropped unread while the server is not public, so the case with the short
  // server list needs this flag to reach the parser.
  serverSettings()->isPublic_ = true;
  publish(1, {kHighId});
  const std::string status = op(0x96) + le32(0x01020304);
  struct Case {
    const char* name;
    std::string datagram;
    size_t answers;       // to the bad datagram itself
    const char* message;  // verbose message it prints, if any
  } cases[] = {
      {"wrong marker", std::string("\xC5\x96", 2) + le32(1), 0, nullptr},
      {"marker only", "\xE3", 0, "*** Exception in UDPDoor\n"},
      {"status cut short", op(0x96) + "\x01\x02", 0, "*** Exception in UDPDoor\n"},
      {"search tree of an unknown kind", op(0x98) + "\x09\x01", 0, nullptr},
      {"search tree cut short",
       op(0x98) + "\x01\x05\x00"
                  "ab",
       0, nullptr},
      {"sources with no hash at all", op(0x9A), 0, nullptr},
      {"callback cut short", op(0x9C) + le32(kLoopback), 0, "*** Exception in UDPDoor\n"},
      {"server list shorter than its count",
       op(0xA1) + le32(kLoopback) + le16(9) + "\x05" + le32(kLoopback) + le16(1), 0,
       "*** Exception in UDPDoor\n"},
      {"unknown opcode", op(0x55), 0, "ExClientDoor Unknown Msg: 85\n"},
      {"oversized status", op(0x96) + le32(7) + std::string(5000, '\x77'), 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing here ties the messages checked below to this case alone.
    channel_.clear();
    asker_.sendTo(doorPort_, c.datagram);
    asker_.sendTo(doorPort_, status);
    // An exception ends one doTask; what is still waiting is read by the next.
    door_->doTask(nullptr);
    door_->doTask(nullptr);
    std::vector<std::string> answers = asker_.drain();
    // The good status sent behind each bad datagram must be answered as well, hence the one extra
    // answer.
    ASSERT_EQ(answers.size(), c.answers + 1);
    // No client is alive and one file with one source is published, so the counts are 0 and 1 in
    // each round.
    EXPECT_EQ(answers.back(), op(0x97) + le32(0x01020304) + le32(0) + le32(1));
    const std::vector<RecordingChannel::Entry> printed = channel_.entries();
    if (c.message == nullptr) {
      EXPECT_TRUE(printed.empty());
    } else {
      ASSERT_EQ(printed.size(), 1u);
      EXPECT_EQ(printed[0].text, c.message);
    }
  }
  EXPECT_EQ(serverDiscovery()->knownServers().count(), 0);  // the short server list changed nothing
}

TEST_F(ExClientDoorTest, ReadingStopsAtTheEndOfTheDatagram) {
  // A long datagram leaves bytes in the receive buffer; a short one after it must not
  // be read on into them.
  asker_.sendTo(doorPort_, op(0x96) + le32(0x11111111) + std::string(64, '\x22'));
  // Only one byte of the value is there. Read on into the earlier datagram, it would become
  // 0x11111133 and bring a third answer.
  asker_.sendTo(doorPort_, op(0x96) + "\x33");
  asker_.sendTo(doorPort_, op(0x9C) + le32(kLoopback) + le16(1) + le32(0x99));
  // The target ID is missing. The bytes left by the datagram before would supply 0x99 and bring a
  // second 0x9E.
  asker_.sendTo(doorPort_, op(0x9C) + le32(kLoopback) + le16(1));
  // Each short datagram ends its doTask, so the four take two calls; the third shows that nothing
  // more comes.
  door_->doTask(nullptr);
  door_->doTask(nullptr);
  door_->doTask(nullptr);
  std::vector<std::string> answers = asker_.drain();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].substr(2, 4), le32(0x11111111));
  EXPECT_EQ(answers[1], op(0x9E) + le32(0x99));
}

}  // namespace
