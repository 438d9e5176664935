// Start-up, the main loop's stop and the exit status, against the real binary.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  ASSERT_TRUE(second.waitForOutput(
      "Can't Listen for connections. Please adjust your proxy settings in the options tab.\n"))
      << second.output();
  ASSERT_TRUE(second.waitListening(second.adminPort()));
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(second.signal(SIGTERM));
  EXPECT_EQ(second.waitExit(8000), 1);
}

TEST(CommandLineTest, HelpVersionAndBadArgumentsStartNoServer) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* output;  // on standard output, or null
    const char* error;   // on standard error, or null
  } cases[] = {
      {{"--help"}, 0, "Usage: ombrix [options]", nullptr},
      {{"-h"}, 0, "--check", nullptr},
      {{"--version"}, 0, "ombrix 16.36\n", nullptr},
      {{"--bogus"}, 2, nullptr, "ombrix: unknown option --bogus\n"},
      {{"stray"}, 2, nullptr, "ombrix: unexpected argument stray\n"},
      {{"--config"}, 2, nullptr, "needs a value"},
      {{"--dir", "/no/such/folder"}, 2, nullptr, "cannot work in /no/such/folder"},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    server.writeSettings("console=false\n");
    server.setArguments(c.arguments);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.waitExit(8000), c.status) << c.arguments[0];
    if (c.output) {
      EXPECT_NE(server.output().find(c.output), std::string::npos) << server.output();
    }
    if (c.error) {
      EXPECT_NE(server.errors().find(c.error), std::string::npos) << server.errors();
    }
    EXPECT_EQ(server.output().find("Welcome to Ombrix"), std::string::npos) << "no server ran";
  }
}

TEST(CommandLineTest, CheckSaysEveryProblemAndStartsNothing) {
  ServerProcess server;
  server.writeRawSettings("[server]\nport=abc\nmaxClients=x\nthreads=0\nkeywordSearch=yes\n");
  server.setArguments({"--check"});
  ASSERT_TRUE(server.start());
  EXPECT_EQ(server.waitExit(8000), 1);
  const std::string out = server.output();
  for (const char* said :
       {"ombrix.ini line 2: port=abc: not a number", "ombrix.ini line 3: maxClients=x: not a number",
        "ombrix.ini line 4: threads=0: out of range (1 to 1024)",
        "ombrix.ini line 5: keywordSearch=yes: not true or false"})
    EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find("Welcome"), std::string::npos);

  ServerProcess clean;
  clean.writeSettings("console=false\n");
  clean.setArguments({"--check"});
  ASSERT_TRUE(clean.start());
  EXPECT_EQ(clean.waitExit(8000), 0) << clean.output();
}

TEST(CommandLineTest, ConfigFileAndWorkingDirectoryAreTheOnesGiven) {
  ServerProcess server;
  server.removeSettings();
  std::filesystem::create_directory(server.dir().path("work"));
  server.dir().write("elsewhere.ini", "[server]\nport=" + std::to_string(server.port()) +
                                          "\nadminPort=" + std::to_string(server.adminPort()) +
                                          "\nconsole=false\nlogFile=true\n");
  server.setArguments({"-c", server.dir().path("elsewhere.ini"), "--dir", server.dir().path("work")});
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port())) << server.output();
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
  EXPECT_TRUE(server.dir().exists("work/log")) << "the log goes to the working directory";
  EXPECT_FALSE(server.dir().exists("log"));
}

TEST(CommandLineTest, StrictEndsTheServerWhenADoorCannotListen) {
  ServerProcess first;
  first.writeSettings("console=false\n");
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitListening(first.port()));
  const std::string port = std::to_string(first.port());
  for (const char* console : {"true", "false"}) {
    ServerProcess second;
    second.writeRawSettings("[server]\nconsole=" + std::string(console) + "\nport=" + port +
                            "\nadminPort=" + std::to_string(second.adminPort()) + "\n");
    second.setArguments({"--strict"});
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.waitExit(8000), 2) << console;
    if (std::string(console) == "true") {
      const std::string out = second.output();
      EXPECT_NE(out.find("Can't Listen for connections."), std::string::npos) << out;
      EXPECT_NE(out.find("Port " + port + ": Address already in use"), std::string::npos) << out;
    } else {
      // With the console off the operator still hears of it, on standard error.
      EXPECT_NE(second.errors().find("ombrix: cannot listen on port " + port + ": Address already in use"),
                std::string::npos)
          << second.errors();
    }
  }
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.waitExit(8000), 1);
}

TEST(SignalTest, HangUpReopensTheLogAndRereadsTheTextsWithoutEndingTheServer) {
  ServerProcess server;
  server.writeSettings("console=false\nlogFile=true\nwelcome[0]=Before\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  // The log is moved away, as a rotation does, and the welcome text changed.
  std::filesystem::rename(server.dir().path("log"), server.dir().path("log.1"));
  server.writeSettings("console=false\nlogFile=true\nwelcome[0]=After\n");
  ASSERT_TRUE(server.signal(SIGHUP));
  bool reloaded = false;
  for (int i = 0; i < 150 && !reloaded; ++i) {
    if (server.dir().exists("log"))
      reloaded =
          server.dir().read("log").find(
              "Reloaded on SIGHUP: the log file reopened; the welcome texts changed.") != std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reloaded) << (server.dir().exists("log") ? server.dir().read("log") : "(no log)");
  EXPECT_TRUE(server.running()) << "SIGHUP does not end the server";
  EXPECT_NE(server.dir().read("log.1").find("Welcome to Ombrix"), std::string::npos);
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
}

// A datagram socket in the test's directory standing for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or empty after timeout_ms.
  std::string next(int timeout_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, timeout_ms) <= 0) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManagerTest, ReadinessStatusWatchdogAndStoppingReachTheNotifySocket) {
  ServerProcess server;
  server.writeSettings("console=false\n");
  NotifySocket manager(server.dir().path("notify.sock"));
  ASSERT_TRUE(manager.bound());
  server.setEnvironment("NOTIFY_SOCKET", server.dir().path("notify.sock"));
  server.setEnvironment("WATCHDOG_USEC", "20000000");
  ASSERT_TRUE(server.start());
  const std::string ready = manager.next(10000);
  EXPECT_EQ(ready, "READY=1\nSTATUS=Users: 0, Files: 0\nWATCHDOG=1") << "once every door listens";
  EXPECT_TRUE(server.waitListening(server.port()));
  // The maintenance cycle tells it again, without READY. (The listening check above is
  // a connection of its own, which the status may still count.)
  const std::string again = manager.next(8000);
  EXPECT_EQ(again.rfind("STATUS=Users: ", 0), 0u) << again;
  EXPECT_NE(again.find(", Files: 0\nWATCHDOG=1"), std::string::npos) << again;
  EXPECT_EQ(again.find("READY"), std::string::npos) << again;
  ASSERT_TRUE(server.signal(SIGTERM));
  std::string last;
  for (std::string got = manager.next(5000); !got.empty(); got = manager.next(2000)) last = got;
  EXPECT_EQ(last, "STOPPING=1");
  EXPECT_EQ(server.waitExit(8000), 1);
}

}  // namespace
