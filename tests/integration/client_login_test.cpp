// Logging in against the real server: high and low IDs by the reachability test,
// one high ID per address, the welcome and upgrade texts, and the rejected client.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

// Starts a fresh server for each test with known welcome lines and a version range of 50 to 2000,
// then drives logins with raw frames or the client helper. The first frame back carries the ID,
// and text frames follow it. Listeners owned by the test decide how the server's reachability test
// ends: one that accepts gives a high ID, a dead port a low one, and a hanging one keeps the login
// pending. A listener must therefore outlive the login that relies on it.
class ClientLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.writeSettings(
        "console=true\nverbose=true\nthisIP=127.0.0.1\nwelcome[0]=Hello there\nwelcome[1]=Be nice\n"
        "minVersion=50\nmaxVersion=2000\nupgradeSite=updates.example\n" +
        extraSettings());
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
  }
  // Appended to the settings before the server starts, so each line needs its own newline. SetUp
  // makes the call, not a constructor, so the override of a derived fixture is the one used.
  virtual std::string extraSettings() { return ""; }
  uint16_t port() { return static_cast<uint16_t>(server_.port()); }

  ServerProcess server_;
};

// One worker: a login that held it would stop every other client.
class OneWorkerLoginTest : public ClientLoginTest {
 protected:
  std::string extraSettings() override { return "threads=1\n"; }
};

TEST_F(ClientLoginTest, ReachableClientGetsItsAddressUnreachableALowId) {
  TestListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  TestClient high;
  ASSERT_TRUE(high.connect(port()));
  LoginInfo info;
  info.port = listener.port();
  const uint32_t highId = high.login(info);
  EXPECT_EQ(highId, addressId("127.0.0.1"));

  TestClient low;  // announces a port nobody listens on
  ASSERT_TRUE(low.connect(port(), 5000, "127.0.0.2"));
  info.hashByte = 0x22;
  // Nothing listens here, so the test connection is refused and the ID falls in the low range, 1
  // to 0xFFFFFF.
  info.port = 1;
  const uint32_t lowId = low.login(info);
  EXPECT_GE(lowId, 1u);
  EXPECT_LE(lowId, 0xFFFFFFu);

  // Reachable, but its address is taken: a low ID without a test.
  TestClient second;
  ASSERT_TRUE(second.connect(port()));
  info.hashByte = 0x33;
  info.port = listener.port();
  const uint32_t secondId = second.login(info);
  EXPECT_LE(secondId, 0xFFFFFFu);
  EXPECT_NE(secondId, lowId);

  // The server prints IDs as signed 32-bit numbers, so a high ID needs the cast to match; a low ID
  // is positive either way.
  EXPECT_TRUE(server_.waitForOutput("ID=" + std::to_string(static_cast<int32_t>(highId)) + " \n"));
  EXPECT_TRUE(server_.waitForOutput("ID=" + std::to_string(lowId) + " \n"));

  // Once the high-ID client is gone its address can be given again.
  high.close();
  TestClient again;
  ASSERT_TRUE(again.connect(port()));
  info.hashByte = 0x44;
  bool gotHigh = false;
  // The server notices the close in its own time, so early attempts may still get a low ID. The ID
  // is settled at login, which is why each retry needs a new connection.
  for (int attempt = 0; attempt < 50 && !gotHigh; ++attempt) {
    gotHigh = again.login(info) == addressId("127.0.0.1");
    if (!gotHigh) {
      again.close();
      ASSERT_TRUE(again.connect(port()));
    }
  }
  EXPECT_TRUE(gotHigh);
}

TEST_F(OneWorkerLoginTest, AHangingReachabilityTestHoldsOnlyItsOwnConnection) {
  // Held by pointer so the test can destroy the listener midway and thereby end the pending
  // reachability test.
  auto hanging = std::make_unique<TestListener>("127.0.0.1", true);
  ASSERT_TRUE(hanging->ok());
  TestClient held;
  ASSERT_TRUE(held.connect(port()));
  LoginInfo info;
  info.port = hanging->port();
  // Sent raw because login() would wait for an ID that can't come while the listener hangs.
  ASSERT_TRUE(held.send(0x01, loginBody(info)));
  ASSERT_TRUE(held.send(0x14));  // waits behind the login

  // Every worker is free for the others meanwhile.
  for (int i = 0; i < 8; ++i) {
    TestClient other;
    ASSERT_TRUE(other.connect(port(), 5000, "127.0.0.2"));
    LoginInfo low;
    low.hashByte = static_cast<uint8_t>(0x30 + i);
    EXPECT_NE(other.login(low, 3000), 0u) << i;
    ASSERT_TRUE(other.send(0x14));
    EXPECT_TRUE(other.readUntil(0x32, 3000).has_value()) << i;
  }
  EXPECT_FALSE(held.read(200).has_value()) << "nothing before the test ends";

  // The listener goes: the test's next attempt is refused, so it ends as unreachable.
  hanging.reset();
  std::optional<ClientFrame> first = held.read(15000);
  ASSERT_TRUE(first.has_value());
  std::vector<ClientFrame> frames = held.drain(500, 5000);
  frames.insert(frames.begin(), *first);
  // At least the ID, one text and the server list.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().opcode, 0x40);
  EXPECT_NE(readU32(frames.front().body, 0), addressId("127.0.0.1")) << "a low ID";
  size_t lastText = 0;
  size_t list = frames.size();
  // Keeps the last text but the first server list, so the comparison below covers every text in
  // between.
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].opcode == 0x38) lastText = i;
    if (frames[i].opcode == 0x32 && list == frames.size()) list = i;
  }
  // Index 0 belongs to the ID frame, so 0 here means that no text was seen.
  EXPECT_GT(lastText, 0u);
  EXPECT_LT(lastText, list) << "the request sent after the login is answered after it";
}

TEST_F(ClientLoginTest, WelcomeLinesFollowTheId) {
  TestClient client;
  ASSERT_TRUE(client.connect(port()));
  ASSERT_TRUE(client.send(0x01, loginBody(LoginInfo())));
  std::vector<ClientFrame> frames;
  for (int i = 0; i < 4; ++i) {
    // Plain reads, not readUntil, so the order is checked as well: the ID, the version line, then
    // the two configured lines.
    std::optional<ClientFrame> frame = client.read();
    ASSERT_TRUE(frame.has_value()) << i;
    frames.push_back(*frame);
  }
  EXPECT_EQ(frames[0].opcode, 0x40);
  const std::string texts[] = {"server version 16.36", "Hello there", "Be nice"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i + 1].opcode, 0x38);
    EXPECT_EQ(frames[i + 1].body, wireText(texts[i]));
  }
  ASSERT_TRUE(client.send(0x1D));  // still served, and nothing else came first
  std::optional<ClientFrame> next = client.read();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->opcode, 0x39);
}

TEST_F(ClientLoginTest, OutOfDateClientGetsTheUpgradeTextAndIsDroppedNext) {
  for (int32_t version : {49, 2001, -1}) {
    TestClient client;
    ASSERT_TRUE(client.connect(port()));
    LoginInfo info;
    info.version = version;
    ASSERT_TRUE(client.send(0x01, loginBody(info)));
    std::vector<ClientFrame> frames;
    for (int i = 0; i < 2; ++i) {
      std::optional<ClientFrame> frame = client.read();
      ASSERT_TRUE(frame.has_value()) << version;
      frames.push_back(*frame);
    }
    EXPECT_EQ(frames[0].opcode, 0x40);
    EXPECT_EQ(frames[1].body,
              wireText("You have an out of date client please go to updates.example and upgrade."));
    ASSERT_TRUE(client.send(0x1D));
    EXPECT_TRUE(client.waitClosed()) << version;
  }
}

TEST_F(ClientLoginTest, UnparsableLoginDropsOnlyThatClient) {
  TestClient good;
  ASSERT_TRUE(good.connect(port()));
  ASSERT_NE(good.login(), 0u);
  TestClient bad;
  ASSERT_TRUE(bad.connect(port()));
  ASSERT_TRUE(bad.send(0x01, loginBody(LoginInfo()).substr(0, 24)));
  EXPECT_TRUE(bad.waitClosed());
  ASSERT_TRUE(good.send(0x1D));
  // The welcome texts of this login were not drained, so they have to be skipped before the room
  // list.
  EXPECT_TRUE(good.readUntil(0x39).has_value());
}

}  // namespace
