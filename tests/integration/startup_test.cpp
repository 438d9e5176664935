// Start-up, the main loop's stop and the exit status, against the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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
  // This line comes late in the start-up output, so waiting for it first lets the captured text be
  // searched for the earlier lines without a race.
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
  // The two characters from the end of the address line must both be line breaks: the first ends
  // that line and the second is the empty line.
  EXPECT_EQ(out.substr(end, 2), "\n\n");
  EXPECT_EQ(out.find("Couldn't open ombrix.ini"), std::string::npos);
  EXPECT_TRUE(server.dir().exists("log"));  // made at every start
}

TEST(StartupTest, SigtermShutsDownWithStatusOne) {
  // The console setting changes what the server does with its input and output, so the stop is
  // tried both ways. Each round has its own process.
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
  // The working directory is printed before the settings are read, when the server cannot know yet
  // that the console is off. The welcome line comes after that and must appear only in the log.
  EXPECT_NE(out.find("currentDir="), std::string::npos) << out;
  EXPECT_EQ(out.find("Welcome to Ombrix server"), std::string::npos) << out;
  // The log is read only after the process has ended, so nothing is still waiting to be written to
  // it.
  std::string log = server.dir().read("log");
  EXPECT_NE(log.find("Welcome to Ombrix server v16.36."), std::string::npos) << log;
  EXPECT_TRUE(server.dir().exists("ombrix.log"));
}

TEST(StartupTest, MissingSettingsFileIsReportedAndDefaultsHold) {
  ServerProcess server;
  server.removeSettings();
  ASSERT_TRUE(server.start());
  // The test follows the printed lines here and not a port, as the settings file that would name
  // one has been removed.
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
  // The raw form gives the second server the client port of the first but its own admin port, so
  // exactly one of these two doors collides.
  second.writeRawSettings("[server]\nconsole=true\nport=" + std::to_string(first.port()) +
                          "\nadminPort=" + std::to_string(second.adminPort()) + "\n");
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForOutput(
      "Can't Listen for connections. Please adjust your proxy settings in the options tab.\n"))
      << second.output();
  // The admin door must open although the client door could not, which shows that one failed door
  // does not hold back the other.
  ASSERT_TRUE(second.waitListening(second.adminPort()));
  EXPECT_TRUE(second.running());
  ASSERT_TRUE(second.signal(SIGTERM));
  EXPECT_EQ(second.waitExit(8000), 1);
}

TEST(CommandLineTest, HelpVersionAndBadArgumentsStartNoServer) {
  // The status has to match exactly, while the texts need only occur somewhere in their stream. A
  // null text leaves that stream unchecked.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* output;  // on standard output, or null
    const char* error;   // on standard error, or null
  } cases[] = {
      {{"--help"}, 0, "Usage: ombrix [options]", nullptr},
      {{"-h"}, 0, "--check", nullptr},
      {{"--help"}, 0, "Exit status: 1 after a clean stop; 2 for a fatal error", nullptr},
      {{"--version"}, 0, "ombrix 16.36\n", nullptr},
      {{"--bogus"}, 2, nullptr, "ombrix: unknown option --bogus\n"},
      {{"stray"}, 2, nullptr, "ombrix: unexpected argument stray\n"},
      {{"--config"}, 2, nullptr, "needs a value"},
      {{"--dir", "/no/such/folder"}, 2, nullptr, "cannot work in /no/such/folder"},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    // The settings are valid in every case, so the arguments alone decide that no server runs.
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

  // The counterpart: good settings give status 0, so the 1 above comes from the problems found and
  // not from --check itself.
  ServerProcess clean;
  clean.writeSettings("console=false\n");
  clean.setArguments({"--check"});
  ASSERT_TRUE(clean.start());
  EXPECT_EQ(clean.waitExit(8000), 0) << clean.output();
}

TEST(CommandLineTest, ConfigFileAndWorkingDirectoryAreTheOnesGiven) {
  ServerProcess server;
  // With the usual settings file gone, the server can only learn this port from the file given
  // with -c, so the wait for the port below proves that the file was read.
  server.removeSettings();
  std::filesystem::create_directory(server.dir().path("work"));
  server.dir().write("elsewhere.ini", "[server]\nport=" + std::to_string(server.port()) +
                                          "\nadminPort=" + std::to_string(server.adminPort()) +
                                          "\nconsole=false\nlogFile=true\n");
  // The settings file lies outside the working directory and is given by its full path, because a
  // relative one would be looked for inside the folder named by --dir.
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
  // The exit status is the same with the console on or off, but the message goes to a different
  // stream, so each round searches its own. The first server keeps the port held through both
  // rounds.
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
      EXPECT_NE(out.find("cannot listen on port " + port + ": Address already in use"), std::string::npos)
          << out;
      EXPECT_EQ(out.find("Trying again"), std::string::npos) << "--strict does not wait for the port";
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
  // Two kinds of change are made at once: a welcome text, which takes effect on the signal, and
  // maxClients, which does not. The server has to tell them apart in its log.
  server.writeSettings("console=false\nlogFile=true\nwelcome[0]=After\nmaxClients=50\n");
  ASSERT_TRUE(server.signal(SIGHUP));
  bool reloaded = false;
  // The signal is handled at some later moment, so the log is looked at every 100 ms, 150 times at
  // most, which is about 15 seconds.
  for (int i = 0; i < 150 && !reloaded; ++i) {
    if (server.dir().exists("log"))
      reloaded =
          server.dir().read("log").find(
              "Reloaded on SIGHUP: the log file reopened; the welcome texts changed.") != std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reloaded) << (server.dir().exists("log") ? server.dir().read("log") : "(no log)");
  // The welcome text is in force; the added key waits for a restart, and says so.
  EXPECT_NE(server.dir().read("log").find("Changed keys that take effect only at a restart: maxClients."),
            std::string::npos)
      << server.dir().read("log");
  EXPECT_TRUE(server.running()) << "SIGHUP does not end the server";
  // The lines from before the signal must still be in the renamed file, so reopening has neither
  // emptied it nor moved it back.
  EXPECT_NE(server.dir().read("log.1").find("Welcome to Ombrix"), std::string::npos);
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
}

// A TCP connection to address:port; true when it is accepted.
bool connects(const char* address, int port) {
  // No timeout is set here, unlike in a probe of an outside address: the callers use loopback
  // addresses only, where a closed port is refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// Each case gives the file's contents, the arguments and what must be said. The binary contents
// are written as two adjoining literals because a hex escape takes in every hex digit that follows
// it: in one literal, \x7f would swallow the E of ELF.
TEST(SettingsStartupTest, BadFilesAreSaidWithFileAndLineAndUnreadableOnesAreFatal) {
  struct Case {
    const char* name;
    const char* contents;  // ombrix.ini; null: a directory in its place
    std::vector<std::string> arguments;
    int status;
    const char* output;  // on standard output, or null
    const char* error;   // on standard error, or null
  } cases[] = {
      {"no section line",
       "adminName=admin\nadminPass=secret\n",
       {"--check"},
       1,
       "ombrix.ini line 1: adminName=admin: outside [server]; ignored\n",
       nullptr},
      {"misspelt section",
       "[serve]\nport=5000\n",
       {"--check"},
       1,
       "ombrix.ini line 1: [serve]: not a section of the server",
       nullptr},
      {"binary junk",
       "\x7f"
       "ELF\x02\x01\x01\n",
       {"--check"},
       1,
       "ombrix.ini line 1: not a text file (a byte 0x7F)",
       nullptr},
      {"two doors on one port",
       "[server]\nport=5000\nadminPort=5000\n",
       {"--check"},
       1,
       "ombrix.ini line 3: adminPort=5000: the same port as port (line 2)",
       nullptr},
      {"a directory, checked",
       nullptr,
       {"--check"},
       2,
       "/ombrix.ini: cannot be read: Is a directory",
       nullptr},
      {"a directory", nullptr, {}, 2, nullptr, "/ombrix.ini: Is a directory\n"},
      {"-c missing",
       "[server]\n",
       {"-c", "absent.ini"},
       2,
       nullptr,
       "ombrix: cannot read the settings file /"},
      {"-c a directory",
       "[server]\n",
       {"--config", "/"},
       2,
       nullptr,
       "ombrix: cannot read the settings file /: Is a directory\n"},
      // -d is entered first: a relative -c is taken inside it, in either order.
      {"-c inside -d",
       "[server]\nport=x\n",
       {"-c", "ombrix.ini", "-d", "work", "--check"},
       0,
       "ombrix.ini: no problems",
       nullptr},
      {"-d before -c",
       "[server]\nport=x\n",
       {"-d", "work", "-c", "ombrix.ini", "--check"},
       0,
       "ombrix.ini: no problems",
       nullptr},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    if (c.contents != nullptr) {
      // The contents go in unchanged, so the line numbers in the expected messages are those of
      // the text in the table.
      server.writeRawSettings(c.contents);
    } else {
      // The file has to go first, since a directory cannot be made under a name that is taken.
      server.removeSettings();
      std::filesystem::create_directory(server.dir().path("ombrix.ini"));
    }
    std::filesystem::create_directory(server.dir().path("work"));
    // This file is good, while the one outside in the two -d cases holds port=x. Status 0 and "no
    // problems" therefore show that the file inside the folder was the one checked.
    server.dir().write("work/ombrix.ini", "[server]\nport=5000\nadminPort=5002\n");
    server.setArguments(c.arguments);
    ASSERT_TRUE(server.start()) << c.name;
    EXPECT_EQ(server.waitExit(8000), c.status) << c.name << "\n" << server.output() << server.errors();
    if (c.output) {
      EXPECT_NE(server.output().find(c.output), std::string::npos) << c.name << ": " << server.output();
    }
    if (c.error) {
      EXPECT_NE(server.errors().find(c.error), std::string::npos) << c.name << ": " << server.errors();
    }
    EXPECT_EQ(server.output().find("Welcome to Ombrix"), std::string::npos) << c.name << ": no server ran";
  }
  // -c names the file in the message with the directory it was looked for in.
  ServerProcess named;
  // Only -c is given here, so the relative name must be resolved against the directory the server
  // was started in, and the message has to show that full path.
  named.setArguments({"-c", "absent.ini"});
  ASSERT_TRUE(named.start());
  EXPECT_EQ(named.waitExit(8000), 2);
  EXPECT_NE(named.errors().find(named.dir().path("absent.ini") + ": No such file or directory"),
            std::string::npos)
      << named.errors();
}

TEST(SettingsStartupTest, AtStartUpTheProblemsAreSaidAndTheServerRuns) {
  ServerProcess server;
  server.writeSettings("console=true\n[extra]\nmaxClients=1\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("ombrix.ini line 5: [extra]: not a section of the server"))
      << server.output();
  // Without --check the same kind of problem is only reported: the server still opens its port.
  ASSERT_TRUE(server.waitListening(server.port()));
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
}

TEST(ExitStatusTest, AnErrorEscapingTheMainThreadEndsWithStatusTwo) {
#ifdef OMBRIX_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime cannot bear an address-space cap";
#endif
  // A file table far larger than the address space allowed: its allocation fails on
  // the main thread during start-up.
  ServerProcess server;
  // Even at one byte an entry, 1,000,000,000 entries need more than the 512 MiB (536,870,912
  // bytes) allowed below, so the failure does not depend on the size of an entry.
  server.writeSettings("console=false\ntableSize=1000000000\n");
  server.setAddressSpaceLimit(512ull * 1024 * 1024);
  ASSERT_TRUE(server.start());
  // The status is compared exactly, so a process ended by a signal, as by an uncaught exception,
  // would not pass. The error must be caught and reported.
  EXPECT_EQ(server.waitExit(15000), 2) << server.errors();
  EXPECT_NE(server.errors().find("ombrix: fatal error"), std::string::npos) << server.errors();
}

// A status query to the UDP port on 127.0.0.1 is answered (the answer is 14 bytes).
bool udpStatusAnswered(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const char query[6] = {'\xE3', '\x96', 1, 2, 3, 4};
  bool answered = false;
  // UDP gives no promise of delivery, so the query is sent up to five times with a wait of up to
  // one second each. A port that never answers costs about five seconds.
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    ::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buffer[64];
    // recv is reached only when poll has found something to read, so it cannot block. An answer of
    // any length counts here.
    answered = ::poll(&p, 1, 1000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
  ::close(fd);
  return answered;
}

TEST(DoorRetryTest, ADoorWhosePortIsHeldStartsServingOnceItIsFreed) {
  ServerProcess first;
  // Both servers are given this metrics port, so the second one finds its client, metrics and UDP
  // ports all held by the first.
  const int metricsPort = pickFreeTcpPort({first.port(), first.adminPort()});
  first.writeSettings("console=false\nmetricsPort=" + std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitListening(first.port()));
  ASSERT_TRUE(first.waitListening(metricsPort));

  ServerProcess second;
  const std::string port = std::to_string(first.port());
  // Only the admin port is the second server's own. listenRetry=1 sets the retry to every second,
  // which keeps the waits below short.
  second.writeRawSettings("[server]\nconsole=true\nlistenRetry=1\nport=" + port +
                          "\nadminPort=" + std::to_string(second.adminPort()) +
                          "\nmetricsPort=" + std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(second.start());
  // The first text spans two lines, so it also checks that the reason follows directly after the
  // general message. The other texts may come in any order.
  for (const std::string& said :
       {"Can't Listen for connections. Please adjust your proxy settings in the options tab.\ncannot listen "
        "on port " +
            port + ": Address already in use\n",
        "cannot listen on port " + std::to_string(metricsPort) + ": Address already in use\n",
        // The UDP port is not shared with the first server either.
        "cannot listen on UDP port " + std::to_string(first.udpPort()) + ": Address already in use\n",
        std::string("Trying again every 1 seconds.\n")})
    EXPECT_TRUE(second.waitForOutput(said)) << said << second.output();
  // The admin door is not held by anyone and has to serve while the other doors are still being
  // retried.
  ASSERT_TRUE(second.waitListening(second.adminPort()));

  ASSERT_TRUE(first.signal(SIGTERM));
  // The first process must be gone before the ports are probed again. Otherwise the checks below
  // could be answered by the old server and not by the second.
  EXPECT_EQ(first.waitExit(8000), 1);
  // The message has to name each door as it is taken over. The connections and the UDP query
  // afterwards show that the doors really serve and are not just announced.
  EXPECT_TRUE(second.waitForOutput("Listening on port " + port + " now.\n")) << second.output();
  EXPECT_TRUE(second.waitForOutput("Listening on port " + std::to_string(metricsPort) + " now.\n"))
      << second.output();
  // The UDP port too, answering its status query once it is the second's.
  EXPECT_TRUE(second.waitForOutput("Listening on port " + std::to_string(first.udpPort()) + " now.\n"))
      << second.output();
  EXPECT_TRUE(second.waitListening(first.port()));
  EXPECT_TRUE(second.waitListening(metricsPort));
  EXPECT_TRUE(udpStatusAnswered(first.udpPort()));
  ASSERT_TRUE(second.signal(SIGTERM));
  EXPECT_EQ(second.waitExit(8000), 1);
}

TEST(ListenAddressTest, DoorsBoundTo127_0_0_2RefuseTheOtherLoopbackAddress) {
  ServerProcess server;
  const int metricsPort = pickFreeTcpPort({server.port(), server.adminPort()});
  server.writeSettings(
      "console=false\nlistenIP=127.0.0.2\nadminListenIP=127.0.0.2\nmetricsListenIP=127.0.0.2\n"
      "metricsPort=" +
      std::to_string(metricsPort) + "\n");
  ASSERT_TRUE(server.start());
  for (int port : {server.port(), server.adminPort(), metricsPort}) {
    bool up = false;
    // Each door is tried every 100 ms, up to 100 times, so it has about 10 seconds to come up.
    for (int i = 0; i < 100 && !up; ++i) {
      up = connects("127.0.0.2", port);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(up) << port;
    // A refusal means something only once the door is known to be up, so this comes after the wait
    // on 127.0.0.2.
    EXPECT_FALSE(connects("127.0.0.1", port)) << port;
  }
  // The UDP door holds 127.0.0.2 alone: the same port on 127.0.0.1 is free.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(server.udpPort()));
  ::inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  // Sockets on different local addresses can hold the same port. Had the server bound its UDP door
  // to every address, this bind would fail with "Address already in use".
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  // local still holds the same port and only its address has changed. This bind has to fail, which
  // shows that the UDP door is really open and that the success above was not due to its absence.
  EXPECT_NE(::bind(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), reinterpret_cast<sockaddr*>(&local),
                   sizeof local),
            0)
      << "the server holds 127.0.0.2";
  ::close(udp);
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
}

TEST(ServiceManagerTest, WithTheConsoleOffTheMessagesGoToStandardErrorForTheJournal) {
  ServerProcess server;
  server.writeSettings("console=false\n");
  // systemd sets JOURNAL_STREAM for a service whose output goes to the journal. With the variable
  // present, the messages that the console setting would silence are expected on standard error,
  // while standard output stays without the welcome line.
  server.setEnvironment("JOURNAL_STREAM", "8:12345");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  ASSERT_TRUE(server.signal(SIGTERM));
  EXPECT_EQ(server.waitExit(8000), 1);
  EXPECT_NE(server.errors().find("Welcome to Ombrix server v16.36.\n"), std::string::npos) << server.errors();
  EXPECT_EQ(server.output().find("Welcome to Ombrix server"), std::string::npos) << server.output();
}

// A datagram socket in the test's directory standing for the service manager's.
class NotifySocket {
 public:
  // Binding makes the socket file, so the object has to exist before the server starts and sends
  // to that path. A constructor cannot return a failure, so the result is kept for bound().
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than the field is copied, so the path always ends
    // in a null byte, even if it had to be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing a Unix socket does not remove its file, so the path is unlinked as well.
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or empty after timeout_ms.
  std::string next(int timeout_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout and a failed poll both give "", which the callers take as silence.
    if (::poll(&waiting, 1, timeout_ms) <= 0) return "";
    char buffer[512];
    // One recv takes exactly one datagram, so two messages sent in quick succession are never
    // joined. Anything beyond 512 bytes of one would be cut off.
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
  // The socket is bound before the server starts, so the first message cannot be missed: it waits
  // in the queue until next() reads it.
  NotifySocket manager(server.dir().path("notify.sock"));
  ASSERT_TRUE(manager.bound());
  server.setEnvironment("NOTIFY_SOCKET", server.dir().path("notify.sock"));
  // The value is in microseconds, so this is 20 seconds. With it set, the messages are expected to
  // carry WATCHDOG=1, the sign of life that systemd waits for.
  server.setEnvironment("WATCHDOG_USEC", "20000000");
  ASSERT_TRUE(server.start());
  const std::string ready = manager.next(10000);
  // The whole text is compared, which works because no client has connected yet and both counts
  // are sure to be 0. The listening check has to come after this read, as it opens a connection
  // itself.
  EXPECT_EQ(ready, "READY=1\nSTATUS=Users: 0, Files: 0\nWATCHDOG=1") << "once every door listens";
  EXPECT_TRUE(server.waitListening(server.port()));
  // The maintenance cycle tells it again, without READY. (The listening check above is
  // a connection of its own, which the status may still count.)
  const std::string again = manager.next(8000);
  // The number of users is left open because the listening check may still be counted, so the text
  // is matched in two parts around it.
  EXPECT_EQ(again.rfind("STATUS=Users: ", 0), 0u) << again;
  EXPECT_NE(again.find(", Files: 0\nWATCHDOG=1"), std::string::npos) << again;
  EXPECT_EQ(again.find("READY"), std::string::npos) << again;
  ASSERT_TRUE(server.signal(SIGTERM));
  std::string last;
  // More status messages may have been queued before the stop, so the queue is read until it stays
  // silent for 2 seconds and only the last message is kept. The first wait is longer, to give the
  // shutdown time to begin.
  for (std::string got = manager.next(5000); !got.empty(); got = manager.next(2000)) last = got;
  EXPECT_EQ(last, "STOPPING=1");
  EXPECT_EQ(server.waitExit(8000), 1);
}

}  // namespace
