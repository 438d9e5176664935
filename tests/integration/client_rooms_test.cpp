// Chat rooms against the real server: the room list, joining, room texts echoed to
// the sender, and members leaving by request or by going away.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/records/meta.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

// Runs one conversation between two members and checks what each of them is sent at every step.
// The member helper logs a client in and stores the ID it was given, which later frames use to
// name who spoke or left. Joining answers the newcomer with those already present and tells them
// about the newcomer. Each notice is read before the next action, so a later readUntil can't pick
// up an older one.
class ClientRoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.writeSettings("console=false\nroom[0]=lobby\nroom[1]=music\n");
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
  }
  std::unique_ptr<TestClient> member(uint8_t hashByte, const char* name, const char* address) {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->connect(static_cast<uint16_t>(server_.port()), 5000, address));
    LoginInfo info;
    info.hashByte = hashByte;
    info.name = name;
    id_[hashByte] = c->login(info);
    EXPECT_NE(id_[hashByte], 0u);
    c->drain(200);
    return c;
  }

  ServerProcess server_;
  // Indexed by hash byte, so members need different bytes or the later login overwrites the
  // earlier ID.
  uint32_t id_[256] = {};
};

TEST_F(ClientRoomsTest, JoinTalkAndLeave) {
  auto alice = member(1, "alice", "127.0.0.1");
  auto bob = member(2, "bob", "127.0.0.2");

  ASSERT_TRUE(alice->send(0x1D));
  std::optional<ClientFrame> list = alice->readUntil(0x39);
  ASSERT_TRUE(list.has_value());
  // Each entry ends with the number that a join request sends: 2 for lobby, 3 for music.
  EXPECT_EQ(list->body, u8(2) + wireText("lobby") + u16(0) + u16(2) + wireText("music") + u16(0) + u16(3));

  ASSERT_TRUE(alice->send(0x1F, u16(2)));
  std::optional<ClientFrame> members = alice->readUntil(0x3D);
  ASSERT_TRUE(members.has_value());
  // The list leaves out the one who joins, so the first member gets a count of 0.
  EXPECT_EQ(members->body, u32(0));

  ASSERT_TRUE(bob->send(0x1F, u16(2)));
  members = bob->readUntil(0x3D);
  ASSERT_TRUE(members.has_value());
  std::vector<std::unique_ptr<Meta>> records;
  size_t offset = 0;
  ASSERT_TRUE(readRecordList(members->body, offset, records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(recordName(*records[0]), "alice");
  std::optional<ClientFrame> joined = alice->readUntil(0x3B);
  ASSERT_TRUE(joined.has_value());
  std::unique_ptr<Meta> record;
  offset = 0;
  ASSERT_TRUE(readRecord(joined->body, offset, record));
  EXPECT_EQ(recordName(*record), "bob");

  ASSERT_TRUE(bob->send(0x1E, wireText("hello room")));
  for (TestClient* c : {alice.get(), bob.get()}) {
    std::optional<ClientFrame> text = c->readUntil(0x3A);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->body, u32(id_[2]) + wireText("hello room"));
  }

  // There is no separate leave request here: joining room 3 takes bob out of room 2.
  ASSERT_TRUE(bob->send(0x1F, u16(3)));  // moves on
  std::optional<ClientFrame> left = alice->readUntil(0x3C);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->body, u32(id_[2]));

  ASSERT_TRUE(bob->send(0x1F, u16(2)));
  // Waiting for the notice makes sure bob is back in the room before his connection closes;
  // otherwise there might be no departure to report.
  ASSERT_TRUE(alice->readUntil(0x3B).has_value());
  bob->close();  // going away leaves the room too
  left = alice->readUntil(0x3C);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->body, u32(id_[2]));
}

}  // namespace
