// The client table: low-ID allocation and reuse, registration and counting, finding
// clients, matching their records and sending to all of them.
#include "server/service/client_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/file_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "server/service/client_connection.h"
#include "server/service/client_messages.h"
#include "server/tasks/packet.h"
#include "support/recording_channel.h"

namespace {

// The bodies of the packets queued on a connection, taken off its queue.
std::vector<std::string> takeQueued(Connection& connection) {
  std::vector<std::string> bodies;
  LockedPtrList& queue = connection.sendQueue();
  // takeFirst gives null once the queue is empty, which ends the loop. A packet taken off belongs
  // to the caller, so each is deleted after its bytes are copied. The copy uses the packet's own
  // length, because bodies hold zero bytes that would end a C string.
  while (Packet* p = static_cast<Packet*>(queue.takeFirst())) {
    bodies.emplace_back(reinterpret_cast<const char*>(p->body().buffer()), p->bodyLength());
    delete p;
  }
  return bodies;
}

class ClientTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    // Each test starts from the same state: the next ID from the counter is 1.
    table_.setIdState(1, 0, false);
  }
  ClientTable table_;  // a table of its own: the connections register in clientTable()
};

// There is room for one released ID: releasing 3 replaces 2, so the next calls give 3 and then the
// counter's 4. ID 2 is not offered again.
TEST_F(ClientTableTest, HandsOutTheCounterThenTheLastReleasedId) {
  EXPECT_EQ(table_.allocateId(), 1u);
  EXPECT_EQ(table_.allocateId(), 2u);
  EXPECT_EQ(table_.allocateId(), 3u);
  table_.releaseId(2);
  table_.releaseId(3);  // only the second is kept
  EXPECT_EQ(table_.allocateId(), 3u);
  EXPECT_EQ(table_.allocateId(), 4u);
}

TEST_F(ClientTableTest, ReleaseIgnoresZeroHighIdsAndTheLargestLowId) {
  // The state is set again for each value, so the counter stands at 10 every time. Had the release
  // been kept, allocateId would return that ID instead of 10.
  for (uint32_t id : {0u, kMaxLowId, kMaxLowId + 1, 0x0100007Fu}) {
    table_.setIdState(10, 0, false);
    table_.releaseId(id);
    EXPECT_EQ(table_.allocateId(), 10u) << id;
  }
}

TEST_F(ClientTableTest, AfterTheCounterWrapsOnlyReleasedIdsAreGiven) {
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  // Starting at the largest low ID reaches the wrap in one step: the first call gives it, the
  // second finds nothing and returns 0 with the error. A released 77 is still given, once, and the
  // call after it fails again. The channel's count adds up over the test, hence 1 and then 2.
  table_.setIdState(kMaxLowId, 0, false);
  EXPECT_EQ(table_.allocateId(), kMaxLowId) << "0xFFFFFF itself is handed out once";
  EXPECT_EQ(table_.allocateId(), 0u);
  EXPECT_EQ(channel.count("ERROR: looped IDs.\n"), 1);
  table_.releaseId(77);
  EXPECT_EQ(table_.allocateId(), 77u);
  EXPECT_EQ(table_.allocateId(), 0u);
  EXPECT_EQ(channel.count("ERROR: looped IDs.\n"), 2);
}

// Connections register in the process-wide table.
class ProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }

  // Constructing the connection registers it and destroying it takes it out, so the returned
  // pointer's lifetime decides how long the client is listed. All 16 hash bytes are set to
  // hashByte, which lets a test rebuild the hash for a lookup.
  std::unique_ptr<ClientConnection> client(const char* name, uint8_t hashByte) {
    auto c = std::make_unique<ClientConnection>(nullptr, nullptr);
    uint8_t hash[16];
    std::memset(hash, hashByte, sizeof hash);
    c->record().setHash(hash);
    c->record().setName(name);
    return c;
  }
};

TEST_F(ProcessTableTest, ConnectionsCountFromConstructionToDestruction) {
  ClientTable* table = clientTable();
  // The table outlives a single test, so counts are compared with the value found at the start
  // instead of with fixed numbers.
  const int32_t before = table->clientCount();
  {
    auto a = client("a", 1);
    auto b = client("b", 2);
    EXPECT_EQ(table->clientCount(), before + 2);
    b.reset();
    EXPECT_EQ(table->clientCount(), before + 1);
  }
  EXPECT_EQ(table->clientCount(), before);

  // Taken out early, the destructor's removal does not count again.
  auto c = client("c", 3);
  table->removeClient(c.get());
  EXPECT_EQ(table->clientCount(), before);
  c.reset();
  EXPECT_EQ(table->clientCount(), before);
}

// Departures from the middle, the ends and twice over leave the others listed in the
// order they came.
TEST_F(ProcessTableTest, RemovalsAnywhereKeepTheOthersInOrder) {
  ClientTable* table = clientTable();
  std::vector<std::unique_ptr<ClientConnection>> clients;
  // The hash byte repeats after 256 clients (client 256 gets 0 again), so this test tells clients
  // apart by pointer only.
  for (int i = 0; i < 1000; ++i) clients.push_back(client("c", static_cast<uint8_t>(i)));
  // Walks the list under its lock and keeps only this test's clients, so others in the shared
  // table cannot disturb the comparison. The lock is released when the lambda returns.
  auto listed = [&] {
    std::vector<ClientConnection*> order;
    i4_lock guard(table->clientListLock());
    for (ClientConnection* c = table->clients().first(); c != nullptr; c = ClientList::next(c))
      if (std::find_if(clients.begin(), clients.end(), [&](auto& mine) { return mine.get() == c; }) !=
          clients.end())
        order.push_back(c);
    return order;
  };
  std::vector<ClientConnection*> expected;
  for (auto& c : clients) expected.push_back(c.get());
  // 500 is in the middle, 0 and 999 are the ends, 501 and 499 are neighbours of the gap left by
  // 500, and 1 is the first entry once 0 has gone.
  for (int i : {500, 0, 999, 501, 499, 1}) {
    table->removeClient(clients[static_cast<size_t>(i)].get());
    expected.erase(std::find(expected.begin(), expected.end(), clients[static_cast<size_t>(i)].get()));
  }
  table->removeClient(clients[500].get());  // gone already: nothing changes
  EXPECT_EQ(listed(), expected);
  {
    i4_lock guard(table->clientListLock());
    EXPECT_FALSE(ClientList::contains(clients[0].get()));
    EXPECT_TRUE(ClientList::contains(clients[2].get()));
  }
  // This also destroys the six clients already removed, whose destructors find nothing left to
  // take out.
  clients.clear();
  EXPECT_TRUE(listed().empty());
}

TEST_F(ProcessTableTest, IdCountsSayWhoHasNotLoggedIn) {
  ClientTable* table = clientTable();
  const ClientTable::IdCounts before = table->idCounts();
  auto a = client("a", 1);
  auto b = client("b", 2);
  const ClientTable::IdCounts now = table->idCounts();
  EXPECT_EQ(now.none, before.none + 2) << "ID 0 until a login";
  EXPECT_EQ(now.high, before.high);
  EXPECT_EQ(now.low, before.low);
  b.reset();
  EXPECT_EQ(table->idCounts().none, before.none + 1);
}

TEST_F(ProcessTableTest, FindsByIdAndByUserHash) {
  auto a = client("alice", 0xA1);
  auto b = client("bob", 0xB2);
  ClientTable* table = clientTable();
  // Declared after the clients, the guard is released before they are destroyed and leave the
  // table.
  i4_lock guard(table->clientListLock());
  uint8_t hash[16];
  std::memset(hash, 0xB2, sizeof hash);
  EXPECT_EQ(table->findByHash(hash), &b->record());
  std::memset(hash, 0xC3, sizeof hash);
  EXPECT_EQ(table->findByHash(hash), nullptr);
  EXPECT_EQ(table->findById(0x12345678), nullptr);
  // The client passed second is skipped, so looking for ID 0 without a gives b. This needs no
  // other client at ID 0 ahead of b in the table.
  EXPECT_EQ(table->findOtherById(a->id(), a.get()), b.get()) << "both are still at ID 0";
}

// A client whose ID the test sets, as a login would.
class NumberedClient : public ClientConnection {
 public:
  NumberedClient() : ClientConnection(nullptr, nullptr) {}
  // Changes the ID through setId, the step the table's lookup by ID has to follow.
  void number(uint32_t id) { setId(id); }
};

TEST_F(ProcessTableTest, FindingByIdFollowsEveryChangeOfAnId) {
  ClientTable* table = clientTable();
  auto a = std::make_unique<NumberedClient>();
  auto b = std::make_unique<NumberedClient>();
  a->number(0x0A00000A);  // a high ID
  b->number(77);          // a low one
  {
    // The guard has its own block so that the lock is released before an ID changes or a client
    // goes.
    i4_lock guard(table->clientListLock());
    EXPECT_EQ(table->findById(0x0A00000A), a.get());
    EXPECT_EQ(table->findById(77), b.get());
    // b is the one holder of 77, so leaving it out finds nobody.
    EXPECT_EQ(table->findOtherById(77, b.get()), nullptr);
  }
  a->number(78);  // a later login ends with another ID
  {
    i4_lock guard(table->clientListLock());
    EXPECT_EQ(table->findById(0x0A00000A), nullptr) << "the old ID is free again";
    EXPECT_EQ(table->findById(78), a.get());
  }
  b.reset();
  i4_lock guard(table->clientListLock());
  EXPECT_EQ(table->findById(77), nullptr) << "gone with its client";
  EXPECT_EQ(table->findById(78), a.get());
}

TEST_F(ProcessTableTest, CollectMatchingStopsAtTheMaximum) {
  auto a = client("match one", 1);
  auto b = client("other", 2);
  auto c = client("match two", 3);
  auto d = client("match three", 4);
  Search search;
  search.setRoot(new SN_AnyString("match"));
  ClientTable* table = clientTable();
  i4_lock guard(table->clientListLock());
  FileList results;
  // Three names contain "match", but the maximum of 2 ends the search after a and c. d is left
  // out, and b is passed over without using up a place.
  table->collectMatching(search, results, 2);
  ASSERT_EQ(results.count(), 2);
  EXPECT_EQ(results.records().get(0), &a->record());
  EXPECT_EQ(results.records().get(1), &c->record());
  // The list holds pointers to the clients' own records, not copies, so it is emptied while those
  // clients still exist.
  results.clear();
}

TEST_F(ProcessTableTest, BroadcastQueuesACopyOnEveryClient) {
  auto a = client("a", 1);
  auto b = client("b", 2);
  clientTable()->sendTextToAll("hello all");
  // Opcode 0x38, then the text length in two bytes, low byte first: "hello all" has 9 characters,
  // hence 09 00. The explicit length 3 keeps the zero byte in the string.
  const std::string expected = std::string("\x38\x09\x00", 3) + "hello all";
  for (ClientConnection* c : {a.get(), b.get()}) {
    std::vector<std::string> queued = takeQueued(*c);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0], expected);
  }
}

TEST_F(ProcessTableTest, StatusBroadcastCarriesTheClientAndPublicationCounts) {
  FileIndex* index = new FileIndex;
  index->initialise(17);
  setFileIndex(index);
  FileList offered;
  for (uint8_t n = 1; n <= 3; ++n) {
    Meta* file = new Meta;
    // The remaining 15 bytes are zero. The differing first byte makes three distinct files, so the
    // file count is 3.
    uint8_t hash[16] = {n};
    file->setHash(hash);
    offered.append(file);
  }
  index->publish(offered);
  auto a = client("a", 1);
  auto b = client("b", 2);
  // The body is opcode 0x34 followed by two 32-bit numbers, low byte first: 2 clients, then 3
  // files.
  clientTable()->broadcast(makeServerStatus(static_cast<uint32_t>(clientTable()->clientCount()),
                                            static_cast<uint32_t>(index->fileCount())));
  const std::string expected =
      std::string("\x34", 1) + std::string("\x02\x00\x00\x00", 4) + std::string("\x03\x00\x00\x00", 4);
  // The expected bytes hold a fixed 2, so this test, unlike those comparing with an earlier count,
  // needs a table with no other clients in it.
  ASSERT_EQ(clientTable()->clientCount(), 2);
  for (ClientConnection* c : {a.get(), b.get()})
    EXPECT_EQ(takeQueued(*c), std::vector<std::string>{expected});
  // The index is process-wide, so it is unset for whatever runs next.
  setFileIndex(nullptr);
}

}  // namespace
