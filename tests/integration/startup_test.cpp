// Start-up, the main loop's stop and the exit status, against the real binary.
#include <gtest/gtest.h>
#include <csignal>
#include <string>
#include "support/server_process.h"

namespace {

TEST(StartupTest, WelcomeLinesInOrderAndBothDoorsListening) {
  ServerProcess server;
  server.writeSettings("console=true\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Enter commands at any time")) << server.output();
  ASSERT_TRUE(server.waitListening(server.port()));
  ASSERT_TRUE(server.waitListening(server.adminPort()));

  std::string out = server.output();
  size_t dir = out.find("currentDir=" + server.dir().path());
  size_t welcome = out.find("Welcome to Ombrix server v16.36.\n");
  size_t ip = out.find("Using IP: ");
  ASSERT_NE(dir, std::string::npos) << out;
  ASSERT_NE(welcome, std::string::npos) << out;
  ASSERT_NE(ip, std::string::npos) << out;
  EXPECT_LT(dir, welcome);
  EXPECT_LT(welcome, ip);
  // The address line is followed by an empty line.
  size_t end = out.find('\n', ip);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.substr(end, 2), "\n\n");
  EXPECT_EQ(out.find("Couldn't open ombrix.ini"), std::string::npos);
  EXPECT_TRUE(server.dir().exists("log"));  // made at every start
}

TEST(StartupTest, SigtermShutsDownWithStatusOne) {
  for (const char* console : {"console=true\n", "console=false\n"}) {
    ServerProcess server;
    server.writeSettings(console);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitListening(server.port())) << console;
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.waitExit(8000), 1) << console << server.errors();
  }
}

TEST(StartupTest, QuietModePrintsOnlyUntilTheSettingsAreRead) {
  ServerProcess server;
  server.writeSettings("console=false\nlogFile=true\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  ASSERT_TRUE(server.signal(SIGINT));
  EXPECT_EQ(server.waitExit(8000), 1);
  std::string out = server.output();
  EXPECT_NE(out.find("currentDir="), std::string::npos) << out;
  EXPECT_EQ(out.find("Welcome to Ombrix server"), std::string::npos) << out;
  std::string log = server.dir().read("log");
  EXPECT_NE(log.find("Welcome to Ombrix server v16.36."), std::string::npos) << log;
  EXPECT_TRUE(server.dir().exists("ombrix.log"));
}

TEST(StartupTest, MissingSettingsFileIsReportedAndDefaultsHold) {
  ServerProcess server;
  server.removeSettings();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Couldn't open ombrix.ini (using defaults) \n")) << server.output();
  ASSERT_TRUE(server.waitForOutput("Using IP: 0.0.0.0\n")) << server.output();
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
}

TEST(StartupTest, DoorThatCannotListenIsReportedAndTheServerRunsOn) {
  ServerProcess first;
  first.writeSettings("console=true\n");
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitListening(first.port()));
  ServerProcess second;
  second.writeRawSettings("[server]\nconsole=true\nport=" + std::to_string(first.port()) +
                          "\nadminPort=" + std::to_string(second.adminPort()) + "\n");
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForOutput("Can't Listen for connections. Please adjust your proxy settings in the options tab.\n"))
      << second.output();
  ASSERT_TRUE(second.waitListening(second.adminPort()));
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(second.signal(SIGTERM));
  EXPECT_EQ(second.waitExit(8000), 1);
}

}  // namespace
