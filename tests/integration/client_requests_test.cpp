// Client requests against the real server: publish and search with both index kinds
// and their paging, sources, user search and query, callbacks, the server list and
// identity, and disconnecting.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search_node.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

// Publishes, searches and queries through several logged-in clients at once. Each test calls
// startServer first, since the settings differ, and then makes its clients, where passing a
// listener decides between a high and a low ID. Requests on one connection are answered in order,
// but nothing orders two connections. A publisher therefore runs nothingBefore after an offer,
// which proves the offer was handled before another client searches for it.
class ClientRequestsTest : public ::testing::Test {
 protected:
  void startServer(const std::string& extra = "") {
    server_.writeSettings("console=false\nthisIP=127.0.0.1\nname=Test Server\ndesc=For the tests\n" + extra);
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
  }
  uint16_t port() { return static_cast<uint16_t>(server_.port()); }

  // A client logged in from address; with a listener it gets a high ID.
  std::unique_ptr<TestClient> client(uint8_t hashByte, const char* name, const char* address = "127.0.0.1",
                                     TestListener* listener = nullptr) {
    auto c = std::make_unique<TestClient>();
    // EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns one.
    EXPECT_TRUE(c->connect(port(), 5000, address));
    LoginInfo info;
    info.hashByte = hashByte;
    info.name = name;
    // Port 1 has no listener, so the reachability test fails and the client gets a low ID.
    info.port = listener ? listener->port() : 1;
    EXPECT_NE(c->login(info), 0u);
    c->drain(200);  // the welcome texts
    return c;
  }

  // Builds the body of an offer with consecutive numbers, which go into both the hash and the
  // name: offer(200, 2, "highfile") gives "highfile 200" and "highfile 201". The raw pointers only
  // borrow from records, which has to live until the list is serialized.
  static std::string offer(uint32_t first, uint32_t count, const std::string& name) {
    std::vector<std::unique_ptr<Meta>> records;
    std::vector<Meta*> raw;
    for (uint32_t i = 0; i < count; ++i) {
      records.push_back(fileRecord(first + i, name + " " + std::to_string(first + i)));
      raw.push_back(records.back().get());
    }
    return recordListBytes(raw);
  }

  // Asks for the room list so the next frame shows the requests before it were handled.
  // (Late welcome texts are not answers and are skipped.)
  static bool nothingBefore(TestClient& c) {
    // Any answer to an earlier request would arrive ahead of the 0x39, so a different frame gives
    // false. A failed send or a closed connection does too.
    if (!c.send(0x1D)) return false;
    std::optional<ClientFrame> next = c.read();
    while (next && next->opcode == 0x38) next = c.read();
    return next && next->opcode == 0x39;
  }

  ServerProcess server_;
};

// Pages of one search: sizes and flags, then the further 0x21 is not answered.
void expectPages(TestClient& searcher, SearchNode* query, const std::vector<size_t>& sizes) {
  ASSERT_TRUE(searcher.send(0x16, searchBytes(query)));
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The search itself brings the first page; each later page has to be asked for.
    if (i > 0) {
      ASSERT_TRUE(searcher.send(0x21));
    }
    std::optional<ClientFrame> frame = searcher.readUntil(0x33);
    ASSERT_TRUE(frame.has_value()) << "page " << i;
    ResultsPage page = readResults(*frame);
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.records.size(), sizes[i]) << "page " << i;
    // The flag is 1 on every page but the last: sizes of 200, 200 and 50 expect 1, 1, 0.
    EXPECT_EQ(page.more, i + 1 < sizes.size() ? 1 : 0) << "page " << i;
  }
  // Silence can't be waited for reliably, so a room list request follows and its answer must come
  // first.
  ASSERT_TRUE(searcher.send(0x21));
  ASSERT_TRUE(searcher.send(0x1D));
  std::optional<ClientFrame> next = searcher.read();
  while (next && next->opcode == 0x38) next = searcher.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->opcode, 0x39) << "no page after the last one";
}

TEST_F(ClientRequestsTest, PlainIndexPagesBy200) {
  startServer("keywordSearch=false\n");
  TestListener listener;
  auto publisher = client(0x10, "pub", "127.0.0.1", &listener);
  ASSERT_TRUE(publisher->send(0x15, offer(0, 450, "tune")));
  ASSERT_TRUE(nothingBefore(*publisher));
  auto searcher = client(0x20, "seek", "127.0.0.2");
  // 450 matches make two full pages and a rest of 50.
  expectPages(*searcher, new SN_AnyString("tune"), {200, 200, 50});
}

TEST_F(ClientRequestsTest, KeywordIndexPagesBy201AndMatchesWholeWords) {
  startServer();
  TestListener listener;
  auto publisher = client(0x10, "pub", "127.0.0.1", &listener);
  ASSERT_TRUE(publisher->send(0x15, offer(0, 500, "The_Best-Song (live).MP3")));
  ASSERT_TRUE(nothingBefore(*publisher));
  auto searcher = client(0x20, "seek", "127.0.0.2");
  expectPages(*searcher, new SN_AnyString("song"), {201, 201, 98});
  expectPages(*searcher, new SN_AnyString("son"), {0});
  expectPages(*searcher,
              new SN_Bool(new SN_AnyString("MP3 best"), new SN_StringTag("499", tagIdText(kTagName)), 0),
              {1});
}

TEST_F(ClientRequestsTest, LowIdSearcherSeesOnlyFilesWithAHighIdSource) {
  startServer();
  TestListener listener;
  auto high = client(0x10, "high", "127.0.0.1", &listener);
  auto low = client(0x20, "low", "127.0.0.2");
  ASSERT_TRUE(low->send(0x15, offer(100, 3, "lowfile")));
  ASSERT_TRUE(high->send(0x15, offer(200, 2, "highfile")));
  // Each publisher is checked on its own connection; one check would say nothing about the other's
  // offer.
  ASSERT_TRUE(nothingBefore(*low));
  ASSERT_TRUE(nothingBefore(*high));
  // Even its own files are hidden from the low-ID client, because their only source has a low ID.
  expectPages(*low, new SN_AnyString("lowfile"), {0});
  expectPages(*low, new SN_AnyString("highfile"), {2});
  expectPages(*high, new SN_AnyString("lowfile"), {3});
}

TEST_F(ClientRequestsTest, SourcesInPublicationOrderAndGoneWithTheirClient) {
  startServer();
  TestListener listener;
  auto first = client(0x10, "first", "127.0.0.1", &listener);
  ASSERT_TRUE(first->send(0x15, offer(7, 1, "shared")));
  ASSERT_TRUE(nothingBefore(*first));
  auto second = client(0x20, "second", "127.0.0.2");
  // The same number gives the same hash, so this adds a second source to the file despite the
  // different name.
  ASSERT_TRUE(second->send(0x15, offer(7, 1, "shared again")));
  ASSERT_TRUE(nothingBefore(*second));

  ASSERT_TRUE(second->send(0x19, fileHash(7)));
  std::optional<ClientFrame> sources = second->readUntil(0x42);
  ASSERT_TRUE(sources.has_value());
  // The hash, a one-byte count, then 6 bytes for each source: a 4-byte ID and a 2-byte port. The
  // first source starts at offset 17 and the second at 23.
  ASSERT_EQ(sources->body.size(), 16u + 1 + 12);
  EXPECT_EQ(sources->body.substr(0, 16), fileHash(7));
  EXPECT_EQ(sources->body[16], 2);
  EXPECT_EQ(readU32(sources->body, 17), addressId("127.0.0.1"));
  EXPECT_EQ(readU16(sources->body, 21), listener.port());
  EXPECT_LE(readU32(sources->body, 23), 0xFFFFFFu);

  ASSERT_TRUE(second->send(0x19, fileHash(8)));
  EXPECT_TRUE(nothingBefore(*second)) << "an unknown hash is not answered";

  // 0x18: no answer, the connection closes and its files leave.
  ASSERT_TRUE(first->send(0x18));
  EXPECT_TRUE(first->waitClosed());
  bool one = false;
  // The files leave some time after the connection closes, so the count may still be 2 at first.
  // The asker remains a source itself, so every attempt gets an answer.
  for (int attempt = 0; attempt < 50 && !one; ++attempt) {
    ASSERT_TRUE(second->send(0x19, fileHash(7)));
    std::optional<ClientFrame> after = second->readUntil(0x42);
    ASSERT_TRUE(after.has_value());
    one = after->body[16] == 1;
  }
  EXPECT_TRUE(one);
}

TEST_F(ClientRequestsTest, ResultsNameASourceThatIsStillThere) {
  startServer();
  TestListener firstListener;
  // Bound to the second client's own address, since that is where the server tests it. With a high
  // ID of its own, this client keeps the file visible once the first is gone.
  TestListener secondListener("127.0.0.2");
  auto first = client(0x10, "first", "127.0.0.1", &firstListener);
  auto second = client(0x20, "second", "127.0.0.2", &secondListener);
  ASSERT_TRUE(first->send(0x15, offer(7, 1, "shared")));
  ASSERT_TRUE(nothingBefore(*first));
  ASSERT_TRUE(second->send(0x15, offer(7, 1, "shared")));
  ASSERT_TRUE(nothingBefore(*second));

  // The first publisher leaves; the file stays, and its results name the second.
  ASSERT_TRUE(first->send(0x18));
  EXPECT_TRUE(first->waitClosed());
  bool named = false;
  for (int attempt = 0; attempt < 50 && !named; ++attempt) {
    ASSERT_TRUE(second->send(0x16, searchBytes(new SN_AnyString("shared"))));
    std::optional<ClientFrame> frame = second->readUntil(0x33);
    ASSERT_TRUE(frame.has_value());
    ResultsPage page = readResults(*frame);
    ASSERT_TRUE(page.ok);
    // Two publishers of one hash make one result, both before and after the first one is removed.
    ASSERT_EQ(page.records.size(), 1u);
    named = page.records[0]->clientId() == addressId("127.0.0.2");
    if (named) {
      EXPECT_EQ(page.records[0]->port(), secondListener.port());
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(ClientRequestsTest, UserSearchAndQuery) {
  startServer();
  auto alice = client(0xA1, "alice");
  auto bob = client(0xB2, "bob", "127.0.0.2");
  // Part of a name is enough here, unlike the whole words of the keyword index.
  ASSERT_TRUE(bob->send(0x1A, searchBytes(new SN_StringTag("ali", tagIdText(kTagName)))));
  std::optional<ClientFrame> found = bob->readUntil(0x43);
  ASSERT_TRUE(found.has_value());
  std::vector<std::unique_ptr<Meta>> users;
  size_t offset = 0;
  ASSERT_TRUE(readRecordList(found->body, offset, users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(recordName(*users[0]), "alice");

  // A user hash is the client's hash byte repeated 16 times, so this asks for alice.
  ASSERT_TRUE(bob->send(0x1B, std::string(16, '\xA1')));
  std::optional<ClientFrame> info = bob->readUntil(0x3F);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->body[0], 1);
  std::unique_ptr<Meta> record;
  // The record follows the found byte. For an unknown hash that byte is 0 and nothing comes after
  // it.
  offset = 1;
  ASSERT_TRUE(readRecord(info->body, offset, record));
  EXPECT_EQ(recordName(*record), "alice");

  ASSERT_TRUE(bob->send(0x1B, std::string(16, '\x01')));
  info = bob->readUntil(0x3F);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->body, std::string(1, '\0'));
}

TEST_F(ClientRequestsTest, CallbackReachesTheTargetOrFails) {
  startServer();
  TestListener listenerA("127.0.0.1");
  TestListener listenerC("127.0.0.3");
  auto a = client(0x10, "a", "127.0.0.1", &listenerA);  // high ID
  auto b = client(0x20, "b", "127.0.0.2");              // low ID
  auto c = client(0x30, "c", "127.0.0.3", &listenerC);  // high ID
  const uint32_t cId = addressId("127.0.0.3");

  ASSERT_TRUE(a->send(0x1C, u32(cId)));
  std::optional<ClientFrame> asked = c->readUntil(0x35);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->body, u32(addressId("127.0.0.1")) + u16(listenerA.port()));
  EXPECT_TRUE(nothingBefore(*a)) << "nothing goes back to the asker";

  ASSERT_TRUE(a->send(0x1C, u32(0x00ABCDEF)));  // nobody
  std::optional<ClientFrame> failed = a->readUntil(0x36);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->body, u32(0x00ABCDEF));

  ASSERT_TRUE(b->send(0x1C, u32(cId)));  // a low-ID asker cannot be called back
  failed = b->readUntil(0x36);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->body, u32(cId));
  EXPECT_TRUE(nothingBefore(*c));
}

TEST_F(ClientRequestsTest, ServerListThenIdentity) {
  startServer();
  auto c = client(0x10, "a");
  ASSERT_TRUE(c->send(0x14));
  std::optional<ClientFrame> list = c->readUntil(0x32);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->body, std::string(1, '\0')) << "no other server known";
  // A plain read, because the identity has to follow the list directly, without a request of its
  // own.
  std::optional<ClientFrame> identity = c->read();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->opcode, 0x41);
  std::unique_ptr<Meta> record;
  size_t offset = 0;
  ASSERT_TRUE(readRecord(identity->body, offset, record));
  // The address comes from the thisIP setting.
  EXPECT_EQ(record->clientId(), addressId("127.0.0.1"));
  EXPECT_EQ(record->port(), port());
  EXPECT_EQ(recordName(*record), "Test Server");
  EXPECT_STREQ(static_cast<const char*>(record->getTagValue(tagIdText(kTagDescription))), "For the tests");
}

}  // namespace
