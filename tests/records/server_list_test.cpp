// Server records and the server list file, byte for byte.
#include "server/records/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "support/byte_capture.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"

namespace {

// The file holding one server 1.2.3.4 port 4661 with its "Port", "IP" and "history" tags.
const Bytes kOneServer = {0x0E, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x35, 0x12, 0x03, 0x00,
                          0x00, 0x00, 0x03, 0x01, 0x00, 0x0F, 0x35, 0x12, 0x00, 0x00, 0x03, 0x01, 0x00,
                          0x10, 0x01, 0x02, 0x03, 0x04, 0x03, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00};

// The list ends in a node without an item, so the loop tests the item and not the node. Names come
// out in list order, which lets the tests check where a tag was added.
std::vector<std::string> tagNames(Meta& m) {
  std::vector<std::string> names;
  for (PtrList::Node* n = m.tags().head(); n->item; n = n->next)
    names.push_back(static_cast<MetaTag*>(n->item)->name().c_str());
  return names;
}

class ServerListTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // Records appended to list_ are made with new and left to this deletion; a test that fills a
  // list of its own must empty that one itself.
  void TearDown() override { list_.deleteAll(); }
  // Takes a copy because the stream wants writable bytes, while kOneServer is const.
  bool load(Bytes bytes) {
    i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return list_.fromDisk(in);
  }
  // The cast is unchecked, so the tests ASSERT a successful load before they use the result.
  ServerMeta* first() { return static_cast<ServerMeta*>(list_.records().first()); }
  RecordingChannel channel_;
  // Declared after channel_, so it is destroyed while the channel it points to still exists.
  ScopedChannel scope_{&channel_};
  ServerList list_;
};

TEST_F(ServerListTest, StoresTheFileByteForByte) {
  TempDir dir;
  ASSERT_TRUE(list_.saveToFile(dir.path(kServerListFile).c_str()));
  // An empty list is still five bytes, the mark 0x0E and a 32-bit count of zero; the explicit
  // length keeps the zero bytes in the string.
  EXPECT_EQ(dir.read(kServerListFile), std::string("\x0E\0\0\0\0", 5));

  auto* server = new ServerMeta;
  ASSERT_TRUE(server->setAddress("1.2.3.4", 4661));
  list_.append(server);
  ASSERT_TRUE(list_.saveToFile(dir.path(kServerListFile).c_str()));
  EXPECT_EQ(dir.read(kServerListFile), std::string(kOneServer.begin(), kOneServer.end()));
}

TEST_F(ServerListTest, LoadingGainsTheRefreshedTags) {
  ASSERT_TRUE(load(kOneServer));
  ASSERT_EQ(list_.count(), 1);
  ServerMeta* server = first();
  EXPECT_EQ(server->address(), 0x04030201u);
  EXPECT_EQ(server->port(), 4661);
  EXPECT_EQ(server->history(), 0);
  // The three tags of the file keep their order, and the missing ones are added behind them as
  // integers of value 0.
  EXPECT_EQ(tagNames(*server), (std::vector<std::string>{"\x0F", "\x10", "\x0D", "\x0C", "users", "files"}));
  for (const char* name : {"\x0C", "users", "files"}) {
    EXPECT_EQ(server->findTag(name)->type(), kTagKindInt);
    EXPECT_EQ(server->getIntTag(name), 0);
  }
}

TEST_F(ServerListTest, HistoryAndPrefComeFromTagsAndHistoryIsStored) {
  Bytes bytes = kOneServer;
  // Mark 1, count 4, address 4, port 2 and tag count 4 make 15 bytes; two tags of 8 bytes bring
  // the third to 31, and its kind, name length and name take 4 more, so its value starts at 35.
  bytes[35] = 3;  // history 3
  ASSERT_TRUE(load(bytes));
  ServerMeta* server = first();
  EXPECT_EQ(server->history(), 3);
  EXPECT_EQ(server->pref(), 0);
  int32_t pref = 5;
  server->setTagById(kTagPref, &pref);
  server->refresh();
  EXPECT_EQ(server->pref(), 5);

  server->setHistory(4);
  Bytes stored = capture([&](i4_file& s) { EXPECT_TRUE(server->toDisk(s)); });
  // Read after toDisk(), since storing is what brings the history tag up to date.
  EXPECT_EQ(server->getIntTag("\x0D"), 4);
  EXPECT_EQ(stored[0], 1);  // the address leads the disk form
}

TEST_F(ServerListTest, ZeroAddressTakesAddressAndPortFromTags) {
  Bytes bytes = kOneServer;
  ASSERT_GT(bytes.size(), 11u);
  std::fill_n(bytes.data() + 5, 6, uint8_t{0});  // address and port fields zero
  ASSERT_TRUE(load(bytes));
  EXPECT_EQ(first()->address(), 0x04030201u);
  EXPECT_EQ(first()->port(), 4661);
}

TEST_F(ServerListTest, LearntServerGainsTagsAtStoreAndLoad) {
  auto* learnt = new ServerMeta;
  learnt->setAddressIp(0x0100007F);
  learnt->setPort(4242);
  list_.append(learnt);
  Bytes stored = capture([&](i4_file& s) { EXPECT_TRUE(list_.toDisk(s)); });
  // Setting the IP and port directly makes no tags, and storing adds only the history one. The
  // port and IP tags appear on loading, made from the record's fields.
  EXPECT_EQ(tagNames(*learnt), (std::vector<std::string>{"\x0D"}));

  ServerList reloaded;
  i4_buffer_file in(stored.data(), static_cast<uint32_t>(stored.size()), 0);
  ASSERT_TRUE(reloaded.fromDisk(in));
  auto* back = static_cast<ServerMeta*>(reloaded.records().first());
  EXPECT_EQ(tagNames(*back), (std::vector<std::string>{"\x0D", "\x0F", "\x10", "\x0C", "users", "files"}));
  EXPECT_EQ(back->getIntTag("\x0F"), 4242);
  EXPECT_EQ(back->getIntTag("\x10"), 0x0100007F);
  reloaded.deleteAll();
}

TEST_F(ServerListTest, AddIfNewComparesAddressAndPort) {
  auto* a = new ServerMeta;
  a->setAddress("1.2.3.4", 4661);
  // False means the record was new and the list now holds it; true means an equal one was there
  // and the argument stays with the caller, which is why the next one can live on the stack.
  EXPECT_FALSE(list_.addIfNew(a));
  ServerMeta same;
  same.setAddress("1.2.3.4", 4661);
  EXPECT_TRUE(list_.addIfNew(&same));
  auto* otherPort = new ServerMeta;
  otherPort->setAddress("1.2.3.4", 4662);
  EXPECT_FALSE(list_.addIfNew(otherPort));
  EXPECT_EQ(list_.count(), 2);
  EXPECT_EQ(list_.findByAddress(0x04030201, 4662), otherPort);
  EXPECT_EQ(list_.findByAddress(0x04030201, 1), nullptr);

  ServerMeta bad;
  EXPECT_FALSE(bad.setAddress("not an address", 4661));
}

TEST_F(ServerListTest, CopyAndNetworkFormMakeRefreshedServerRecords) {
  ASSERT_TRUE(load(kOneServer));
  ServerList copy;
  copy.copyFrom(&list_);
  ASSERT_EQ(copy.count(), 1);
  auto* copied = static_cast<ServerMeta*>(copy.records().first());
  // The copy holds records of its own, so each list is emptied separately.
  EXPECT_NE(copied, first());
  EXPECT_EQ(copied->address(), 0x04030201u);
  EXPECT_EQ(tagNames(*copied), tagNames(*first()));

  Bytes net = capture([&](i4_file& s) { EXPECT_TRUE(list_.toNetwork(s)); });
  ServerList fromNet;
  i4_buffer_file in(net.data(), static_cast<uint32_t>(net.size()), 0);
  ASSERT_TRUE(fromNet.fromNetwork(in));
  auto* received = static_cast<ServerMeta*>(fromNet.records().first());
  EXPECT_EQ(received->port(), 4661);
  EXPECT_EQ(tagNames(*received), tagNames(*first()));
  copy.deleteAll();
  fromNet.deleteAll();
}

TEST_F(ServerListTest, BadTagFailsWithItsMessages) {
  Bytes bytes = kOneServer;
  // Two good tags come before the bad one, yet the whole record is dropped. Each level adds its
  // message as the failure passes up, from the tag to the list.
  bytes[31] = 0x07;  // the third tag's kind
  EXPECT_FALSE(load(bytes));
  EXPECT_EQ(list_.count(), 0);
  EXPECT_EQ(
      channel_.texts(RecordingChannel::kMessage),
      (std::vector<std::string>{"ERROR: unknown type MetaTag::makeTag() 7\n", "error in tag from bytes\n",
                                "ERROR: ServerMeta::fromDisk()\n", "ERROR: ServerList::fromBytes()\n"}));
  EXPECT_EQ(channel_.texts(RecordingChannel::kVerbose), std::vector<std::string>{"meta #:1, n=0\n"});
}

TEST_F(ServerListTest, HostileFiles) {
  // Cuts of 0 to 38 bytes of the 39, so each prefix is tried but never the whole file.
  for (size_t cut = 0; cut < kOneServer.size(); ++cut) {
    ServerList partial;
    Bytes bytes(kOneServer.begin(), kOneServer.begin() + cut);
    i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    EXPECT_FALSE(partial.fromDisk(in)) << "cut " << cut;
    EXPECT_EQ(partial.count(), 0);
  }
  Bytes huge = kOneServer;
  huge[1] = huge[2] = huge[3] = huge[4] = 0xFF;  // 4 billion records, one present
  EXPECT_FALSE(load(huge));
  // The load fails when the data runs out, but the record read before that stays in the list, so a
  // false result does not mean an empty list.
  EXPECT_EQ(list_.count(), 1);

  Bytes wrongMark = kOneServer;
  // Only the mark differs; the well-formed record behind it must not be taken.
  wrongMark[0] = 0x0D;
  ServerList none;
  i4_buffer_file in(wrongMark.data(), static_cast<uint32_t>(wrongMark.size()), 0);
  EXPECT_FALSE(none.fromDisk(in));
  EXPECT_EQ(none.count(), 0);
}

}  // namespace
