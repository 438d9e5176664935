// A client connection's handlers, driven with frame bodies and no socket (so every
// login ends with a low ID): login and the version check, the requests with their
// answers and keep/drop outcomes, and what the connection takes with it when it goes.
#include "server/service/client_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_index.h"
#include "server/search/keyword_index.h"
#include "server/search/search_node.h"
#include "server/service/client_table.h"
#include "server/tasks/packet.h"
#include "support/recording_channel.h"
#include "support/test_client.h"

namespace {

// Tells a handler that asks for the drop from one that ran out of input and threw. Both end the
// connection, but the tests pin down which way it happens.
enum Outcome { kDrop = 0, kKeep = 1, kReadError = 2 };

// Hands a frame body to the connection as its doTask would: a read error drops it.
Outcome deliver(ClientConnection& c, uint8_t opcode, const std::string& body = std::string()) {
  // The buffer file needs writable memory, and the copy outlives the call to handleMessage.
  std::string copy = body;
  i4_buffer_file in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  try {
    return c.handleMessage(opcode, in) ? kKeep : kDrop;
  } catch (i4_err&) {
    return kReadError;
  }
}

// Empties the queue, so each call returns just the frames queued since the last one. Packets taken
// from the queue belong to the caller, which is why each is deleted once its bytes are copied. The
// first byte of a body is the opcode and the rest is the payload.
std::vector<ClientFrame> takeQueued(Connection& connection) {
  std::vector<ClientFrame> frames;
  while (Packet* p = static_cast<Packet*>(connection.sendQueue().takeFirst())) {
    std::string bytes(reinterpret_cast<const char*>(p->body().buffer()), p->bodyLength());
    frames.push_back({static_cast<uint8_t>(bytes[0]), bytes.substr(1)});
    delete p;
  }
  return frames;
}

class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    // Index, client table and settings are reached through global functions, so each test gets a
    // new index and starts again from known values.
    KeywordIndex* index = new KeywordIndex;
    index->initialise(101);
    setFileIndex(index);
    // Restarts the low IDs at 1, which is why the first client to log in can be expected to have
    // ID 1. It also undoes the state left by the test that runs out of IDs.
    clientTable()->setIdState(1, 0, false);
    ServerSettings* s = serverSettings();
    s->clearWelcomeLines();
    s->addWelcomeLine("server version 16.36");
    s->addWelcomeLine("Hello");
    s->minVersion_ = 50;
    s->maxVersion_ = 2000;
  }
  void TearDown() override {
    // The connections must go first: each withdraws its files from the index as it is destroyed,
    // so the index still has to be set.
    clients_.clear();
    setFileIndex(nullptr);
    serverSettings()->clearWelcomeLines();
  }

  // The null arguments stand for the absent socket. The vector holds pointers, so a returned
  // reference stays valid while more clients are added, until its own element is erased.
  ClientConnection& client() {
    clients_.push_back(std::make_unique<ClientConnection>(nullptr, nullptr));
    return *clients_.back();
  }
  // Takes the login's frames off the queue, so a test sees only the answers to its own requests.
  // It uses EXPECT because ASSERT can't be used in a function that returns a value.
  ClientConnection& loggedIn(LoginInfo info = LoginInfo()) {
    ClientConnection& c = client();
    EXPECT_EQ(deliver(c, 0x01, loginBody(info)), kKeep);
    takeQueued(c);
    return c;
  }
  // Publishes straight into the index as a client with this ID would.
  void publishAs(uint32_t id, uint16_t port, std::vector<std::unique_ptr<Meta>> records) {
    FileList list;
    // The list takes over the raw pointers. The source is set after all records are in, so that it
    // covers each of them.
    for (auto& r : records) list.append(r.release());
    list.setSource(id, port);
    fileIndex()->publish(list);
  }

  std::vector<std::unique_ptr<ClientConnection>> clients_;
};

TEST_F(ClientConnectionTest, LoginGivesALowIdThenTheWelcomeLines) {
  ClientConnection& c = client();
  LoginInfo info;
  info.port = 4662;
  ASSERT_EQ(deliver(c, 0x01, loginBody(info)), kKeep);
  std::vector<ClientFrame> frames = takeQueued(c);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 0x40);
  EXPECT_EQ(readU32(frames[0].body, 0), 1u);
  EXPECT_EQ(frames[1].opcode, 0x38);
  EXPECT_EQ(frames[1].body, wireText("server version 16.36"));
  EXPECT_EQ(frames[2].body, wireText("Hello"));
  EXPECT_EQ(c.id(), 1u);
  EXPECT_EQ(c.port(), 4662);
  EXPECT_EQ(c.record().clientId(), 1u);
  // The ID is written as an address with its lowest byte first, so 1 becomes 1.0.0.0.
  EXPECT_STREQ(c.idText().c_str(), "1.0.0.0");
  EXPECT_EQ(recordName(c.record()), "tester");
}

TEST_F(ClientConnectionTest, VersionCheckIncludesBothBounds) {
  // The bounds 50 and 2000 come from SetUp. A client outside them, or one that names no version,
  // still gets its ID frame, but then one upgrade text in place of the two welcome lines. Its
  // login returns keep, so that the text can still be sent, and the next message drops it.
  struct Case {
    int32_t version;  // negative: no Version tag
    bool accepted;
  } cases[] = {{49, false}, {50, true}, {2000, true}, {2001, false}, {-1, false}};
  const std::string upgrade =
      wireText("You have an out of date client please go to the download page of your client and upgrade.");
  for (const Case& k : cases) {
    ClientConnection& c = client();
    LoginInfo info;
    info.version = k.version;
    ASSERT_EQ(deliver(c, 0x01, loginBody(info)), kKeep) << k.version;
    std::vector<ClientFrame> frames = takeQueued(c);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 0x40);
    if (k.accepted) {
      EXPECT_EQ(frames.size(), 3u) << k.version;
      EXPECT_FALSE(c.rejected());
      EXPECT_EQ(deliver(c, 0x1D), kKeep);
    } else {
      ASSERT_EQ(frames.size(), 2u) << k.version;
      EXPECT_EQ(frames[1].body, upgrade);
      EXPECT_TRUE(c.rejected());
      EXPECT_EQ(deliver(c, 0x1D), kDrop) << "a rejected client is dropped by its next message";
    }
  }
}

TEST_F(ClientConnectionTest, BadLoginBodiesDrop) {
  std::string good = loginBody(LoginInfo());
  // A record starts with 16 bytes of hash, 4 of ID, 2 of port and 4 of tag count, so the first tag
  // begins at offset 26. It is replaced by a tag of the unknown kind 7.
  const std::string badTag = good.substr(0, 26) + std::string("\x07\x01\x00\x01", 4);  // kind 7
  for (const std::string& body :
       {std::string(), good.substr(0, 20), good.substr(0, good.size() - 1), badTag}) {
    ClientConnection& c = client();
    // Either a drop or a read error will do, since both end the connection. What matters is that a
    // bad body leaves the client without an ID.
    EXPECT_NE(deliver(c, 0x01, body), kKeep) << body.size();
    EXPECT_EQ(c.id(), 0u);
  }
}

TEST_F(ClientConnectionTest, RepeatedLoginKeepsTheLowId) {
  ClientConnection& c = loggedIn();
  const uint32_t id = c.id();
  ASSERT_EQ(deliver(c, 0x01, loginBody(LoginInfo())), kKeep);
  EXPECT_EQ(c.id(), id);
  // The ID frame is sent again with the same ID, so a repeated login does not use up another one.
  EXPECT_EQ(readU32(takeQueued(c)[0].body, 0), id);
}

TEST_F(ClientConnectionTest, RepeatedLoginReplacesTheRecordsTags) {
  ClientConnection& c = loggedIn();
  EXPECT_EQ(c.record().tags().count(), 2);  // name and version
  LoginInfo again;
  again.name = "renamed";
  // Each login brings a name and a version. If tags were added instead of replaced, 50 logins
  // would leave about a hundred of them.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(deliver(c, 0x01, loginBody(again)), kKeep);
  EXPECT_EQ(recordName(c.record()), "renamed");
  EXPECT_EQ(c.record().tags().count(), 2);
}

TEST_F(ClientConnectionTest, LoginIsRefusedWhenNoLowIdIsLeft) {
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  // The last argument marks the IDs as having gone round, and the next login that needs a low ID
  // is refused without an answer.
  clientTable()->setIdState(1, 0, true);
  ClientConnection& c = client();
  EXPECT_EQ(deliver(c, 0x01, loginBody(LoginInfo())), kDrop);
  EXPECT_EQ(channel.count("ERROR: looped IDs.\n"), 1);
  EXPECT_TRUE(takeQueued(c).empty());
}

TEST_F(ClientConnectionTest, OfferedFilesAreStampedAndLeaveWithTheClient) {
  ClientConnection& c = loggedIn(LoginInfo{0x11, 4662});
  auto a = fileRecord(1, "alpha song");
  auto b = fileRecord(2, "beta song");
  ASSERT_EQ(deliver(c, 0x15, recordListBytes({a.get(), b.get()})), kKeep);
  EXPECT_TRUE(takeQueued(c).empty()) << "no answer to an offer";
  EXPECT_EQ(fileIndex()->fileCount(), 2);
  {
    // The entry and its record may only be used under the index lock. The block ends before the
    // clients are destroyed, because their files are taken out of the index then.
    i4_read_lock guard(fileIndex()->indexLock());
    const FileEntry* e = fileIndex()->find(a->hash());
    ASSERT_NE(e, nullptr);
    // The ID and port are those of the connection, whatever the offered record carried.
    EXPECT_EQ(fileIndex()->recordOf(*e)->clientId(), c.id());
    EXPECT_EQ(fileIndex()->recordOf(*e)->port(), 4662);
  }
  clients_.clear();
  EXPECT_EQ(fileIndex()->fileCount(), 0);
}

TEST_F(ClientConnectionTest, OffersBeforeLoginLeaveWithTheirOwnConnectionOnly) {
  // Connections that have not logged in all publish under ID 0: each withdraws only what
  // it published itself, never another's files, when it leaves.
  ClientConnection& early = client();
  ClientConnection& other = client();
  ClientConnection& member = loggedIn(LoginInfo{0x22, 4662});
  // This file is offered by two connections that both have ID 0. The ID can't tell their
  // publications apart, so withdrawing by ID alone would take both.
  auto a = fileRecord(1, "shared early file");
  auto c = fileRecord(3, "other file");
  auto b = fileRecord(2, "member file");
  EXPECT_EQ(deliver(early, 0x15, recordListBytes({a.get()})), kKeep);
  EXPECT_EQ(deliver(other, 0x15, recordListBytes({a.get(), c.get()})), kKeep);
  EXPECT_EQ(deliver(member, 0x15, recordListBytes({b.get()})), kKeep);
  // Counts publications, not distinct files: the shared file twice, the other file and the
  // member's file once each.
  EXPECT_EQ(fileIndex()->fileCount(), 4);
  auto sources = [&](const Meta& m) {
    i4_read_lock guard(fileIndex()->indexLock());
    const FileEntry* e = fileIndex()->find(m.hash());
    // A file without sources is no longer in the index, which the lambda reports as 0.
    return e ? e->sourceCount() : 0;
  };
  EXPECT_EQ(sources(*a), 2);
  // The clients stand in the order they were made, so the front is first early and, once that is
  // gone, other. The references early and other must not be used after their erase.
  clients_.erase(clients_.begin());  // early leaves
  EXPECT_EQ(fileIndex()->fileCount(), 3);
  EXPECT_EQ(sources(*a), 1);
  EXPECT_EQ(sources(*c), 1);
  clients_.erase(clients_.begin());  // other leaves
  EXPECT_EQ(fileIndex()->fileCount(), 1);
  EXPECT_EQ(sources(*a), 0);
  EXPECT_EQ(sources(*c), 0);
  EXPECT_EQ(sources(*b), 1);
}

TEST_F(ClientConnectionTest, OffersKeepWithinTheRecordAndClientBounds) {
  RecordingChannel channel;
  ScopedChannel scoped(&channel);
  ServerSettings* settings = serverSettings();
  // The settings outlive this test, so the bound is put back at the end.
  const int32_t savedFiles = settings->maxFilesPerClient_;
  settings->maxFilesPerClient_ = 4;
  ClientConnection& c = loggedIn(LoginInfo{0x33, 4662});
  auto normal = fileRecord(1, "normal file");
  auto manyTags = fileRecord(2, "many tags");
  // 70 tags besides the name pass the limit of 64, and the 5000-character name below passes the
  // 4096 bytes of values. Both records are skipped in one offer, which is reported with a single
  // message.
  for (int i = 0; i < 70; ++i) manyTags->addTag(makeTag(kTagKindInt, ("t" + std::to_string(i)).c_str(), &i));
  auto longName = fileRecord(3, std::string(5000, 'n'));
  auto second = fileRecord(4, "second file");
  ASSERT_EQ(deliver(c, 0x15, recordListBytes({normal.get(), manyTags.get(), longName.get(), second.get()})),
            kKeep);
  EXPECT_EQ(fileIndex()->fileCount(), 2) << "the records past a bound are skipped, the rest kept";
  EXPECT_EQ(channel.count("Files from 0.0.0.0 skipped: more than 64 tags or 4096 bytes of tag values\n"), 1);

  std::vector<std::unique_ptr<Meta>> more;
  // The offer holds plain pointers and the vector above keeps the records alive, so the same offer
  // can be sent twice.
  std::vector<Meta*> offer;
  for (uint32_t i = 10; i < 15; ++i) {
    more.push_back(fileRecord(i, "more " + std::to_string(i)));
    offer.push_back(more.back().get());
  }
  ASSERT_EQ(deliver(c, 0x15, recordListBytes(offer)), kKeep);
  // Two files are published already, so of these five just two fit under the bound of 4. The offer
  // is cut at the bound, not refused as a whole.
  EXPECT_EQ(fileIndex()->fileCount(), 4) << "two more reach the client's bound of 4";
  ASSERT_EQ(deliver(c, 0x15, recordListBytes(offer)), kKeep);
  EXPECT_EQ(fileIndex()->fileCount(), 4);
  // Two offers went past the bound, yet there is one message.
  EXPECT_EQ(channel.count("Files from 0.0.0.0 ignored: 4 files published already\n"), 1);
  settings->maxFilesPerClient_ = savedFiles;
}

TEST_F(ClientConnectionTest, ALoginRecordBeyondTheBoundsDrops) {
  ClientConnection& c = client();
  Meta record;
  uint8_t hash[16] = {7};
  record.setHash(hash);
  record.setName("big");
  // 65 tags and the name make 66, over the limit of 64. An offer would skip such a record and go
  // on, but a login has nothing else to go by, so the client is dropped without an ID.
  for (int i = 0; i < 65; ++i) record.addTag(makeTag(kTagKindInt, ("t" + std::to_string(i)).c_str(), &i));
  EXPECT_EQ(deliver(c, 0x01, recordBytes(record)), kDrop);
  EXPECT_EQ(c.id(), 0u);
}

TEST_F(ClientConnectionTest, OffersKeepWhatTheyHoldAndOnlyGarbageDrops) {
  auto a = fileRecord(1, "kept?");
  const std::string one = recordBytes(*a);
  // Keeps the 22 bytes of hash, ID and port, then gives a count of one tag and a tag of the
  // unknown kind 9.
  const std::string unknownKind = one.substr(0, 22) + u32(1) + std::string("\x09\x01\x00\x01", 4);
  // The count in an offer is only an upper bound: records are taken until the body ends or one
  // can't be read, and those already read are kept. The client is dropped only when not even the
  // first record, or the count itself, can be read.
  struct Case {
    const char* what;
    std::string body;
    bool kept;
    int32_t files;  // publications it adds
  } const cases[] = {
      {"fewer records than counted (one file twice: one source)", u32(3) + one + one, true, 1},
      {"a huge count", u32(0xFFFFFFFF) + one, true, 1},
      {"a later record of an unknown kind", u32(3) + one + unknownKind + one, true, 1},
      {"cut inside the count", std::string("\x01", 1), false, 0},
      {"the first record of an unknown kind", u32(2) + unknownKind + one, false, 0},
      {"cut inside the first record", u32(1) + one.substr(0, 30), false, 0},
  };
  ServerMetrics* metrics = serverMetrics();
  // The counters are shared and keep growing, so only the difference over this test is compared.
  const uint64_t shortBefore = metrics->offersCutShort();
  const uint64_t damagedBefore = metrics->offersDamaged();
  for (const Case& c : cases) {
    ClientConnection& conn = loggedIn();
    // The earlier connections are still there with their files, so each case is measured from the
    // count just before it.
    const int32_t before = fileIndex()->fileCount();
    EXPECT_EQ(deliver(conn, 0x15, c.body) == kKeep, c.kept) << c.what;
    EXPECT_EQ(fileIndex()->fileCount() - before, c.files) << c.what;
  }
  EXPECT_EQ(metrics->offersCutShort() - shortBefore, 2u);
  EXPECT_EQ(metrics->offersDamaged() - damagedBefore, 1u);
}

TEST_F(ClientConnectionTest, SearchAnswersOnePageAndItsFlag) {
  ClientConnection& c = loggedIn();
  // The vector is built in a lambda because unique_ptr can't be copied out of an initializer list.
  publishAs(c.id(), 1, [] {
    std::vector<std::unique_ptr<Meta>> v;
    v.push_back(fileRecord(1, "low only song"));
    return v;
  }());
  ASSERT_EQ(deliver(c, 0x16, searchBytes(new SN_AnyString("song"))), kKeep);
  std::vector<ClientFrame> frames = takeQueued(c);
  ASSERT_EQ(frames.size(), 1u);
  ResultsPage page = readResults(frames[0]);
  ASSERT_TRUE(page.ok);
  // The search is still answered, with an empty page, so the client is not left waiting.
  EXPECT_EQ(page.records.size(), 0u) << "a low-ID searcher does not see low-ID-only files";
  EXPECT_EQ(page.more, 0);

  std::vector<std::unique_ptr<Meta>> many;
  for (uint32_t i = 0; i < 250; ++i) many.push_back(fileRecord(100 + i, "high song"));
  // This ID is above 0x00FFFFFF and so counts as high. Its 250 files are visible to the searcher
  // and come as 201 and then 49, while the low-ID song stays out of both pages.
  publishAs(0x0100007F, 4662, std::move(many));
  ASSERT_EQ(deliver(c, 0x16, searchBytes(new SN_AnyString("song"))), kKeep);
  page = readResults(takeQueued(c).at(0));
  EXPECT_EQ(page.records.size(), 201u);
  EXPECT_EQ(page.more, 1);
  // Continues from the position the connection kept from its last search. Once the last page is
  // sent that position is gone, and the same request gets no answer.
  ASSERT_EQ(deliver(c, 0x21), kKeep);
  page = readResults(takeQueued(c).at(0));
  EXPECT_EQ(page.records.size(), 49u);
  EXPECT_EQ(page.more, 0);
  ASSERT_EQ(deliver(c, 0x21), kKeep);
  EXPECT_TRUE(takeQueued(c).empty()) << "nothing pending: no answer";
}

TEST_F(ClientConnectionTest, GarbageSearchTreesDrop) {
  // An empty body, an unknown kind, an and-node whose text is missing its three characters, and
  // 200 zeros, which read as and-nodes nested 100 deep without a leaf. The lengths are given
  // because the literals contain zero bytes.
  const std::string bodies[] = {std::string(), std::string("\x05", 1), std::string("\x00\x00\x01\x03\x00", 5),
                                std::string(200, '\x00')};
  for (const std::string& body : bodies) {
    ClientConnection& c = loggedIn();
    EXPECT_EQ(deliver(c, 0x16, body), kDrop) << body.size();
    EXPECT_TRUE(takeQueued(c).empty());
  }
}

TEST_F(ClientConnectionTest, SourcesListTheFirst230InPublicationOrder) {
  ClientConnection& c = loggedIn();
  // Each round publishes the same file under another high ID, with the round number as port, so
  // the order of the answer can be read from either field.
  for (uint32_t i = 0; i < 300; ++i) {
    std::vector<std::unique_ptr<Meta>> one;
    one.push_back(fileRecord(7, "shared"));
    publishAs(0x01000000 + i, static_cast<uint16_t>(i), std::move(one));
  }
  ASSERT_EQ(deliver(c, 0x19, fileHash(7)), kKeep);
  std::vector<ClientFrame> frames = takeQueued(c);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x42);
  const std::string& body = frames[0].body;
  // 16 bytes of hash, one byte for the number of sources, then 6 bytes for each, 4 of ID and 2 of
  // port: 16 + 1 + 1380 = 1397. Source 1, for example, has its ID at offset 23 and its port at 27.
  ASSERT_EQ(body.size(), 16u + 1 + 6 * 230);
  EXPECT_EQ(body.substr(0, 16), fileHash(7));
  EXPECT_EQ(static_cast<uint8_t>(body[16]), 230);
  for (uint32_t i = 0; i < 230; ++i) {
    EXPECT_EQ(readU32(body, 17 + 6 * i), 0x01000000 + i);
    EXPECT_EQ(readU16(body, 21 + 6 * i), i);
  }

  ASSERT_EQ(deliver(c, 0x19, fileHash(8)), kKeep);
  EXPECT_TRUE(takeQueued(c).empty()) << "unknown hash: no answer";
}

TEST_F(ClientConnectionTest, ShortSourceHashIsPaddedWithZeros) {
  ClientConnection& c = loggedIn();
  auto r = std::make_unique<Meta>();
  // The twelve bytes not listed are zero, which is what the four-byte request below is filled up
  // with.
  const uint8_t hash[16] = {1, 2, 3, 4};
  r->setHash(hash);
  std::vector<std::unique_ptr<Meta>> v;
  v.push_back(std::move(r));
  publishAs(0x0100007F, 1, std::move(v));
  ASSERT_EQ(deliver(c, 0x19, std::string("\x01\x02\x03\x04", 4)), kKeep);
  std::vector<ClientFrame> frames = takeQueued(c);
  ASSERT_EQ(frames.size(), 1u);
  // Offset 16 follows the hash and holds the number of sources, so the short request found the
  // file.
  EXPECT_EQ(static_cast<uint8_t>(frames[0].body[16]), 1);
}

TEST_F(ClientConnectionTest, UserSearchAndQuery) {
  ClientConnection& alice = loggedIn(LoginInfo{0xA1, 0, 60, "alice"});
  loggedIn(LoginInfo{0xB2, 0, 60, "bob"});
  ClientConnection& asker = loggedIn(LoginInfo{0xC3, 0, 60, "carol"});

  // "ali" is found in "alice" but in neither "bob" nor "carol", so one record is expected.
  ASSERT_EQ(deliver(asker, 0x1A, searchBytes(new SN_AnyString("ali"))), kKeep);
  std::vector<ClientFrame> frames = takeQueued(asker);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x43);
  size_t offset = 0;
  std::vector<std::unique_ptr<Meta>> users;
  ASSERT_TRUE(readRecordList(frames[0].body, offset, users));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]->clientId(), alice.id());
  ASSERT_EQ(deliver(asker, 0x21), kKeep);
  EXPECT_TRUE(takeQueued(asker).empty()) << "a user search leaves nothing to continue";

  // A file search with a tree that can't be read drops the client; a user search merely goes
  // unanswered.
  EXPECT_EQ(deliver(asker, 0x1A, std::string("\x09", 1)), kKeep) << "bad user search is ignored";
  EXPECT_TRUE(takeQueued(asker).empty());

  // The login helper fills the hash with one byte, so sixteen 0xA1 are alice's hash. The answer
  // starts with 1 and her record follows, which is why reading begins at offset 1.
  ASSERT_EQ(deliver(asker, 0x1B, std::string(16, '\xA1')), kKeep);
  frames = takeQueued(asker);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x3F);
  EXPECT_EQ(frames[0].body[0], 1);
  std::unique_ptr<Meta> user;
  offset = 1;
  ASSERT_TRUE(readRecord(frames[0].body, offset, user));
  EXPECT_EQ(recordName(*user), "alice");

  ASSERT_EQ(deliver(asker, 0x1B, std::string(16, '\x77')), kKeep);
  frames = takeQueued(asker);
  ASSERT_EQ(frames.size(), 1u);
  // An unknown user is answered with a single zero byte, unlike an unknown file hash, which gets
  // no answer.
  EXPECT_EQ(frames[0].body, std::string("\x00", 1));

  // Here a short hash is a read error; it is not filled up with zeros as in a request for sources.
  EXPECT_EQ(deliver(asker, 0x1B, std::string(15, '\xA1')), kReadError);
}

TEST_F(ClientConnectionTest, CallbackFromALowIdAlwaysFails) {
  ClientConnection& target = loggedIn(LoginInfo{0xA1});
  ClientConnection& asker = loggedIn(LoginInfo{0xB2});
  // One ID belongs to a connected client and the other to nobody. The asker gets the same failure
  // frame for both, with the requested ID in it.
  for (uint32_t id : {target.id(), 0x00FFFF00u}) {
    ASSERT_EQ(deliver(asker, 0x1C, u32(id)), kKeep);
    std::vector<ClientFrame> frames = takeQueued(asker);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 0x36);
    EXPECT_EQ(readU32(frames[0].body, 0), id);
  }
  // The connected target is not told about the attempt.
  EXPECT_TRUE(takeQueued(target).empty());
  EXPECT_EQ(deliver(asker, 0x1C, std::string("\x01\x02", 2)), kReadError);
}

TEST_F(ClientConnectionTest, KeepAndDropOfTheOtherOpcodes) {
  RecordingChannel channel;
  channel.setVerbose(true);
  ScopedChannel scoped(&channel);
  ClientConnection& c = loggedIn();
  // The body is read in full, a number and a text, though nothing is answered. The next line shows
  // that leaving out the text is a read error.
  EXPECT_EQ(deliver(c, 0x20, u32(5) + wireText("ignored")), kKeep);
  EXPECT_EQ(deliver(c, 0x20, u32(5)), kReadError);
  EXPECT_EQ(deliver(c, 0x17, "anything"), kKeep);
  EXPECT_EQ(deliver(c, 0x99), kKeep);
  // Unknown opcodes keep the client and are reported in decimal: 0x17 is 23 and 0x99 is 153.
  EXPECT_EQ(channel.count("Unknown msg from Connection: 23\n"), 1);
  EXPECT_EQ(channel.count("Unknown msg from Connection: 153\n"), 1);
  EXPECT_TRUE(takeQueued(c).empty());
  // Comes last because this opcode ends the connection, whatever its body holds.
  EXPECT_EQ(deliver(c, 0x18, "bye"), kDrop);
}

TEST_F(ClientConnectionTest, ServerListThenIdentity) {
  serverRecord().setName("test server");
  ClientConnection& c = loggedIn();
  ASSERT_EQ(deliver(c, 0x14), kKeep);
  std::vector<ClientFrame> frames = takeQueued(c);
  // One request gives two frames in a fixed order, the server list first and the server's own
  // record second.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 0x32);
  EXPECT_EQ(frames[1].opcode, 0x41);
  size_t offset = 0;
  std::unique_ptr<Meta> identity;
  ASSERT_TRUE(readRecord(frames[1].body, offset, identity));
  EXPECT_EQ(recordName(*identity), "test server");
}

}  // namespace
