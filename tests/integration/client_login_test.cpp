// Logging in against the real server: high and low IDs by the reachability test,
// one high ID per address, the welcome and upgrade texts, and the rejected client.
#include <gtest/gtest.h>

#include <string>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

class ClientLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.writeSettings(
        "console=true\nverbose=true\nthisIP=127.0.0.1\nwelcome[0]=Hello there\nwelcome[1]=Be nice\n"
        "minVersion=50\nmaxVersion=2000\nupgradeSite=updates.example\n");
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
  }
  uint16_t port() { return static_cast<uint16_t>(server_.port()); }

  ServerProcess server_;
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

  EXPECT_TRUE(server_.waitForOutput("ID=" + std::to_string(static_cast<int32_t>(highId)) + " \n"));
  EXPECT_TRUE(server_.waitForOutput("ID=" + std::to_string(lowId) + " \n"));

  // Once the high-ID client is gone its address can be given again.
  high.close();
  TestClient again;
  ASSERT_TRUE(again.connect(port()));
  info.hashByte = 0x44;
  bool gotHigh = false;
  for (int attempt = 0; attempt < 50 && !gotHigh; ++attempt) {
    gotHigh = again.login(info) == addressId("127.0.0.1");
    if (!gotHigh) {
      again.close();
      ASSERT_TRUE(again.connect(port()));
    }
  }
  EXPECT_TRUE(gotHigh);
}

TEST_F(ClientLoginTest, WelcomeLinesFollowTheId) {
  TestClient client;
  ASSERT_TRUE(client.connect(port()));
  ASSERT_TRUE(client.send(0x01, loginBody(LoginInfo())));
  std::vector<ClientFrame> frames;
  for (int i = 0; i < 4; ++i) {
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
    EXPECT_EQ(frames[1].body, wireText("You have an out of date client please go to updates.example and upgrade."));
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
  EXPECT_TRUE(good.readUntil(0x39).has_value());
}

}  // namespace
