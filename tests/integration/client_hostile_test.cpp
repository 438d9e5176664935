// Hostile frames against the real server: each bad frame drops only the client that
// sent it, while the others keep their connection and their published files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/records/meta.h"
#include "server/search/search_node.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace {

// Builds a table of malformed byte strings and plays them one after another against a single
// server process. Each entry gets a fresh connection, logs in first if its case needs a session,
// sends its bytes raw and waits to be closed. After each one a long-lived client searches for the
// file it published at the start, so damage left by any entry shows up in that entry's round.
struct Hostile {
  const char* what;
  bool loginFirst;
  std::string bytes;  // whole frames
};

// The length counts the opcode as well as the body, hence the + 1: a 9-byte body is announced as
// 10.
std::string frame(uint8_t opcode, const std::string& body) {
  return u8(0xE3) + u32(static_cast<uint32_t>(body.size() + 1)) + u8(opcode) + body;
}

// An and-chain nested deeper than any tree the server reads.
std::string deepTree(int depth) {
  // Prefix order: depth two-byte and-nodes, the innermost left leaf, then one right leaf per node.
  // Depth 2 gives 00 00 00 00 04 04 04. The explicit lengths keep the zero bytes, which would
  // otherwise end the literal.
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += std::string("\x00\x00", 2);
  bytes += std::string("\x04", 1);
  for (int i = 0; i < depth; ++i) bytes += std::string("\x04", 1);
  return bytes;
}

std::vector<Hostile> hostileFrames() {
  const std::string login = loginBody(LoginInfo{0x66});
  auto record = fileRecord(900, "evil");
  const std::string one = recordBytes(*record);
  return {
      {"truncated login", false, frame(0x01, login.substr(0, login.size() - 3))},
      {"login with an unknown tag kind", false,
       frame(0x01, login.substr(0, 22) + u32(1) + std::string("\x09\x01\x00\x01", 4))},
      {"offer whose first record has an unknown tag kind", true,
       frame(0x15, u32(0xFFFFFFFF) + one.substr(0, 22) + u32(1) + std::string("\x09\x01\x00\x01", 4) + one)},
      {"offer cut inside its first record", true, frame(0x15, u32(2) + one.substr(0, 10))},
      {"unknown search node kind", true, frame(0x16, std::string("\x00\x00\x04\x07", 4))},
      {"search cut inside a text", true, frame(0x16, std::string("\x01\xFF\x00", 3) + "abc")},
      {"search nested too deep", true, frame(0x16, deepTree(100000))},
      {"short user hash", true, frame(0x1B, std::string(9, '\x01'))},
      {"short callback target", true, frame(0x1C, std::string("\x01\x02", 2))},
      {"short room join", true, frame(0x1F, std::string("\x02", 1))},
      {"room text longer than its body", true, frame(0x1E, std::string("\x10\x00hi", 4))},
      {"ignored message without its string", true, frame(0x20, u32(1))},
      {"bad marker", false, std::string("\xE4\x02\x00\x00\x00\x1D\x00", 7)},
      {"empty frame", false, std::string("\xE3\x00\x00\x00\x00", 5)},
      {"frame longer than any message", false, std::string("\xE3\xFF\xFF\xFF\x7F\x15", 6)},
  };
}

TEST(ClientHostileTest, BadFramesDropOnlyTheirSender) {
  ServerProcess server;
  server.writeSettings("console=false\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  const uint16_t port = static_cast<uint16_t>(server.port());

  TestListener listener;
  TestClient keeper;
  ASSERT_TRUE(keeper.connect(port));
  LoginInfo info;
  info.port = listener.port();
  ASSERT_EQ(keeper.login(info), addressId("127.0.0.1"));
  keeper.drain(200);
  auto song = fileRecord(1, "keeper song");
  ASSERT_TRUE(keeper.send(0x15, recordListBytes({song.get()})));

  for (const Hostile& h : hostileFrames()) {
    TestClient bad;
    // A different address from the keeper's, which holds the high ID for 127.0.0.1.
    ASSERT_TRUE(bad.connect(port, 5000, "127.0.0.2")) << h.what;
    if (h.loginFirst) {
      LoginInfo badInfo;
      badInfo.hashByte = 0x77;
      ASSERT_NE(bad.login(badInfo), 0u) << h.what;
      bad.drain(100);
    }
    ASSERT_TRUE(bad.sendRaw(h.bytes)) << h.what;
    // Not fatal, so one frame that fails to close its connection doesn't hide the results of the
    // entries after it.
    EXPECT_TRUE(bad.waitClosed(10000)) << h.what;

    // The other client is still served and its file still found.
    ASSERT_TRUE(keeper.send(0x16, searchBytes(new SN_AnyString("song")))) << h.what;
    std::optional<ClientFrame> results = keeper.readUntil(0x33);
    ASSERT_TRUE(results.has_value()) << h.what;
    ResultsPage page = readResults(*results);
    ASSERT_TRUE(page.ok) << h.what;
    ASSERT_EQ(page.records.size(), 1u) << h.what;
    EXPECT_EQ(recordName(*page.records[0]), "keeper song");
  }

  // And new clients are still let in.
  TestClient late;
  ASSERT_TRUE(late.connect(port, 5000, "127.0.0.3"));
  EXPECT_NE(late.login(LoginInfo{0x55}), 0u);
}

}  // namespace
