// Chat rooms: the room list and its IDs, joining, moving, leaving (also by going
// away), and room texts, driven through the clients' handlers with no sockets.
#include "server/service/room.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/room_list.h"
#include "server/tasks/packet.h"
#include "support/test_client.h"

namespace {

// Checks room behaviour by handing an opcode and body straight to a connection's handler and then
// reading the packets it queued for sending. The fixture's member() logs a client in and discards
// the login replies, deliver() runs one message, and takeQueued() empties a queue, so each check
// sees just the frames added since the last drain. The room list is reached through roomList() and
// outlives a single test, so it is rebuilt before each one and cleared after it.
bool deliver(ClientConnection& c, uint8_t opcode, const std::string& body = std::string()) {
  // A local copy gives the stream writable bytes that stay alive until the handler returns and
  // leaves the caller's body unchanged.
  std::string copy = body;
  i4_buffer_file in(copy.data(), static_cast<uint32_t>(copy.size()), 0);
  return c.handleMessage(opcode, in);
}

// Drains the queue until takeFirst() returns null and deletes each packet, so a second call
// returns just what was queued in between. Byte 0 of a packet becomes the opcode and the rest the
// body; a packet with no bytes would make substr(1) throw.
std::vector<ClientFrame> takeQueued(Connection& connection) {
  std::vector<ClientFrame> frames;
  while (Packet* p = static_cast<Packet*>(connection.sendQueue().takeFirst())) {
    std::string bytes(reinterpret_cast<const char*>(p->body().buffer()), p->bodyLength());
    frames.push_back({static_cast<uint8_t>(bytes[0]), bytes.substr(1)});
    delete p;
  }
  return frames;
}

std::vector<uint8_t> opcodes(const std::vector<ClientFrame>& frames) {
  std::vector<uint8_t> out;
  for (const ClientFrame& f : frames) out.push_back(f.opcode);
  return out;
}

// Names of the records in a room members message (0x3D).
std::vector<std::string> memberNames(const ClientFrame& frame) {
  std::vector<std::unique_ptr<Meta>> records;
  size_t offset = 0;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(readRecordList(frame.body, offset, records));
  std::vector<std::string> names;
  for (auto& r : records) names.push_back(recordName(*r));
  return names;
}

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    roomList()->clear();
    roomList()->addRoom("lobby");
    roomList()->addRoom("music");
  }
  void TearDown() override {
    // Destroying a connection takes it out of its room, so the connections must go while the rooms
    // still exist.
    clients_.clear();
    roomList()->clear();
  }

  // The returned reference stays valid as more members are added: the vector may move its
  // pointers, but not the connections they own.
  ClientConnection& member(const char* name, uint8_t hashByte) {
    clients_.push_back(std::make_unique<ClientConnection>(nullptr, nullptr));
    ClientConnection& c = *clients_.back();
    LoginInfo info;
    info.hashByte = hashByte;
    info.name = name;
    EXPECT_TRUE(deliver(c, 0x01, loginBody(info)));
    takeQueued(c);
    return c;
  }

  std::vector<std::unique_ptr<ClientConnection>> clients_;
};

// Each entry is the name, the member count and the ID. With the client in room 3, lobby shows 0
// members and ID 2, music 1 member and ID 3.
TEST_F(RoomTest, RoomListNamesEveryRoomWithItsIdFromTwo) {
  ClientConnection& a = member("a", 1);
  ASSERT_TRUE(deliver(a, 0x1F, u16(3)));
  takeQueued(a);
  ASSERT_TRUE(deliver(a, 0x1D));
  std::vector<ClientFrame> frames = takeQueued(a);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 0x39);
  EXPECT_EQ(frames[0].body,
            u8(2) + wireText("lobby") + u16(0) + u16(2) + wireText("music") + u16(1) + u16(3));
}

TEST_F(RoomTest, NoRoomsListsZeroAndJoinsOnlyLeave) {
  roomList()->clear();
  ClientConnection& a = member("a", 1);
  ASSERT_TRUE(deliver(a, 0x1D));
  EXPECT_EQ(takeQueued(a)[0].body, u8(0));
  ASSERT_TRUE(deliver(a, 0x1F, u16(2)));
  EXPECT_EQ(a.room(), nullptr);
  EXPECT_TRUE(takeQueued(a).empty());
}

TEST_F(RoomTest, AtMost255RoomsAreListed) {
  roomList()->clear();
  for (int i = 0; i < 300; ++i) roomList()->addRoom("r");
  // IDs run from 2, so the 300th room has ID 301: rooms past the listing limit still exist and can
  // be found.
  EXPECT_EQ(roomList()->findRoom(301)->name(), i4_string("r"));
  ClientConnection& a = member("a", 1);
  ASSERT_TRUE(deliver(a, 0x1D));
  const std::string body = takeQueued(a)[0].body;
  EXPECT_EQ(static_cast<uint8_t>(body[0]), 255);
  // Each entry takes 7 bytes: a 2-byte length, the one letter, and 2 bytes each for member count
  // and ID. With the count byte that makes 1786.
  EXPECT_EQ(body.size(), 1u + 255 * (2 + 1 + 4));
}

TEST_F(RoomTest, JoiningTellsTheOthersAndListsThoseBefore) {
  ClientConnection& a = member("alice", 1);
  ClientConnection& b = member("bob", 2);
  ASSERT_TRUE(deliver(a, 0x1F, u16(2)));
  std::vector<ClientFrame> frames = takeQueued(a);
  ASSERT_EQ(opcodes(frames), std::vector<uint8_t>{0x3D});
  EXPECT_TRUE(memberNames(frames[0]).empty()) << "the first member gets an empty list";

  ASSERT_TRUE(deliver(b, 0x1F, u16(2)));
  frames = takeQueued(b);
  ASSERT_EQ(opcodes(frames), std::vector<uint8_t>{0x3D});
  EXPECT_EQ(memberNames(frames[0]), std::vector<std::string>{"alice"});
  frames = takeQueued(a);
  ASSERT_EQ(opcodes(frames), std::vector<uint8_t>{0x3B});
  size_t offset = 0;
  std::unique_ptr<Meta> joined;
  ASSERT_TRUE(readRecord(frames[0].body, offset, joined));
  EXPECT_EQ(recordName(*joined), "bob");
  EXPECT_EQ(joined->clientId(), b.id());
  EXPECT_EQ(roomList()->findRoom(2)->memberCount(), 2u);
}

TEST_F(RoomTest, RejoiningTheSameRoomLeavesFirst) {
  ClientConnection& a = member("alice", 1);
  ClientConnection& b = member("bob", 2);
  deliver(a, 0x1F, u16(2));
  deliver(b, 0x1F, u16(2));
  takeQueued(a);
  takeQueued(b);

  ASSERT_TRUE(deliver(b, 0x1F, u16(2)));
  std::vector<ClientFrame> toA = takeQueued(a);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  ASSERT_EQ(opcodes(toA), (std::vector<uint8_t>{0x3C, 0x3B}));
  EXPECT_EQ(readU32(toA[0].body, 0), b.id());
  std::vector<ClientFrame> toB = takeQueued(b);
  ASSERT_EQ(opcodes(toB), (std::vector<uint8_t>{0x3D}));
  EXPECT_EQ(memberNames(toB[0]), std::vector<std::string>{"alice"});
}

TEST_F(RoomTest, MovingAndUnknownRoomsAndGoingAwayLeave) {
  ClientConnection& a = member("alice", 1);
  ClientConnection& b = member("bob", 2);
  ClientConnection& c = member("carol", 3);
  for (ClientConnection* m : {&a, &b, &c}) deliver(*m, 0x1F, u16(2));
  for (ClientConnection* m : {&a, &b, &c}) takeQueued(*m);

  ASSERT_TRUE(deliver(b, 0x1F, u16(3)));  // moves to music
  EXPECT_EQ(b.room(), roomList()->findRoom(3));
  ASSERT_EQ(opcodes(takeQueued(a)), std::vector<uint8_t>{0x3C});
  takeQueued(b);

  ASSERT_TRUE(deliver(c, 0x1F, u16(99)));  // names no room: just leaves
  EXPECT_EQ(c.room(), nullptr);
  std::vector<ClientFrame> toA = takeQueued(a);
  ASSERT_EQ(opcodes(toA), std::vector<uint8_t>{0x3C});
  EXPECT_EQ(readU32(toA[0].body, 0), c.id());

  deliver(c, 0x1F, u16(2));
  takeQueued(a);
  // The ID is saved first because c dangles once pop_back() destroys the connection, which is
  // carol's as she was added last.
  const uint32_t carolId = c.id();
  clients_.pop_back();  // carol's connection goes away
  toA = takeQueued(a);
  ASSERT_EQ(opcodes(toA), std::vector<uint8_t>{0x3C});
  EXPECT_EQ(readU32(toA[0].body, 0), carolId);
  EXPECT_EQ(roomList()->findRoom(2)->memberCount(), 1u);
  {
    Room* room = roomList()->findRoom(2);
    i4_lock guard(room->lock());
    EXPECT_EQ(room->memberRecords().count(), 1);
  }
}

TEST_F(RoomTest, RoomTextGoesToEveryMemberAndBackToTheSender) {
  ClientConnection& a = member("alice", 1);
  ClientConnection& b = member("bob", 2);
  ClientConnection& outsider = member("olga", 3);
  deliver(a, 0x1F, u16(2));
  deliver(b, 0x1F, u16(2));
  takeQueued(a);
  takeQueued(b);

  ASSERT_TRUE(deliver(a, 0x1E, wireText("hi there")));
  const std::string expected = u32(a.id()) + wireText("hi there");
  for (ClientConnection* m : {&a, &b}) {
    std::vector<ClientFrame> frames = takeQueued(*m);
    ASSERT_EQ(opcodes(frames), std::vector<uint8_t>{0x3A});
    EXPECT_EQ(frames[0].body, expected);
  }
  ASSERT_TRUE(deliver(outsider, 0x1E, wireText("anyone?")));
  EXPECT_TRUE(takeQueued(a).empty()) << "a client in no room is ignored";
  EXPECT_TRUE(takeQueued(outsider).empty());
  // The length prefix says 5 but two characters follow, so reading the text throws. The explicit
  // size 2 keeps the zero byte in the string.
  EXPECT_THROW(deliver(a, 0x1E, std::string("\x05\x00", 2) + "ab"), i4_err);
  EXPECT_THROW(deliver(a, 0x1F, std::string("\x02", 1)), i4_err);
}

}  // namespace
