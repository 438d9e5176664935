// Administration against the real binary: console commands typed on its standard
// input and answered on its standard output, a remote controller on the admin port
// (login, commands, the output it takes over and gives back, quitting), the end of
// the console input, and the password never shown anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/test_client.h"

namespace {

constexpr const char* kName = "pim";
constexpr const char* kPassword = "s3cr3t-pw";
constexpr const char* kUnknown = "Unrecognized command. type ? for help\n\n";

std::string adminSettings(const std::string& extra = "") {
  return std::string("adminName=") + kName + "\nadminPass=" + kPassword + "\n" + extra;
}

std::string dotted(uint32_t ip) {
  return std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
         std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24);
}

// Drives the console: each command is written as one line and its answer is what
// the server printed before its next prompt.
class ConsoleDriver {
 public:
  explicit ConsoleDriver(ServerProcess& server) : server_(server) {}

  // Waits for the first prompt.
  bool ready() {
    if (!server_.waitForOutput("Enter commands at any time")) return false;
    return waitFrom(server_.output().find("Enter commands at any time"), "> ").has_value();
  }

  // What the line printed; "<no prompt>" when the next prompt did not come.
  std::string run(const std::string& line) {
    size_t mark = server_.output().size();
    if (!server_.writeInput(line + "\n")) return "<input closed>";
    std::optional<size_t> prompt = waitFrom(mark, "> ");
    if (!prompt) return "<no prompt>";
    return server_.output().substr(mark, *prompt - mark);
  }

  // Runs the line every 100 ms until it prints expected (at most 5 seconds); gives
  // the last answer.
  std::string runUntil(const std::string& line, const std::string& expected) {
    std::string answer;
    for (int i = 0; i < 50; ++i) {
      answer = run(line);
      if (answer == expected) break;
      server_.collectOutput(100);
    }
    return answer;
  }

  // Position of text at or after from in standard output, waiting up to timeout_ms.
  std::optional<size_t> waitFrom(size_t from, const std::string& text, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::string out = server_.output();
      size_t at = out.find(text, from);
      if (at != std::string::npos) return at;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      server_.collectOutput(20);
    }
  }

 private:
  ServerProcess& server_;
};

// The text of a 0x38 message, checking its framing.
std::optional<std::string> textOf(const ClientFrame& frame) {
  if (frame.opcode != 0x38 || frame.body.size() < 2) return std::nullopt;
  size_t length = static_cast<uint8_t>(frame.body[0]) | static_cast<uint8_t>(frame.body[1]) << 8;
  if (frame.body.size() != 2 + length) return std::nullopt;
  return frame.body.substr(2);
}

// A remote controller over a real socket.
class AdminPeer {
 public:
  bool connect(int port) { return client_.connect(static_cast<uint16_t>(port)); }
  bool login(const std::string& name, const std::string& password) {
    return client_.send(0x64, wireText(name) + wireText(password));
  }
  bool command(const std::string& line) { return client_.send(0x66, wireText(line)); }
  bool quit() { return client_.send(0x65); }
  void close() { client_.close(); }
  bool waitClosed(int timeout_ms = 5000) { return client_.waitClosed(timeout_ms); }

  // The next text; none on timeout or close.
  std::optional<std::string> next(int timeout_ms = 5000) {
    std::optional<ClientFrame> frame = client_.read(timeout_ms);
    if (!frame) return std::nullopt;
    std::optional<std::string> text = textOf(*frame);
    if (text) seen_.push_back(*text);
    return text;
  }
  // Reads texts until one equals text; false when it does not come.
  bool expect(const std::string& text, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> got = next(200);
      if (got && *got == text) return true;
    }
    return false;
  }
  // Every text until nothing came for quiet_ms.
  std::vector<std::string> drain(int quiet_ms = 300) {
    std::vector<std::string> texts;
    for (ClientFrame& frame : client_.drain(quiet_ms)) {
      std::optional<std::string> text = textOf(frame);
      EXPECT_TRUE(text.has_value()) << "opcode " << int(frame.opcode);
      if (text) {
        texts.push_back(*text);
        seen_.push_back(*text);
      }
    }
    return texts;
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  TestClient client_;
  std::vector<std::string> seen_;
};

class AdminTest : public ::testing::Test {
 protected:
  // A sanitizer build's server reports its findings on standard error.
  void TearDown() override {
    EXPECT_EQ(server_.errors().find("Sanitizer"), std::string::npos) << server_.errors();
  }

  void startWith(const std::string& settings) {
    server_.writeSettings(settings);
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.adminPort())) << server_.output();
  }
  // Connects peer to the admin port and logs it in with the test's credentials.
  void logIn(AdminPeer& peer) {
    ASSERT_TRUE(peer.connect(server_.adminPort()));
    ASSERT_TRUE(peer.login(kName, kPassword));
    ASSERT_EQ(peer.next(), "Valid\n");
  }
  ServerProcess server_;
  ConsoleDriver console_{server_};
};

TEST_F(AdminTest, EachConsoleCommandAnswersOnStandardOutput) {
  startWith(adminSettings("console=true\nwelcome[0]=Hello\nthreads=3\n"));
  ASSERT_TRUE(console_.ready()) << server_.output();
  const std::string options = "Port: " + std::to_string(server_.port()) +
                              "\nWorkers: 3\nMaxClients: 600\nVersions Allowed: 50 - 2000\n";
  const std::string servers = "Num\tName\t\tIP\t\tPort\t\tPingCount\n";
  struct Case {
    const char* line;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"?",
       "Commands: (optional arguments)\nm message\t: broadcast a message to all clients\n"
       "\tExample: m hello out there\nwel (# newMessage)\t: Change or view the welcome strings.\n"
       "q\t\t: quit\nvc\t\t: view all clients connected.\nvf\t\t: view all files published.\n"
       "vo\t\t: view the optional settings.\nvs\t\t: view known servers.\nds\t\t: find other servers now (a "
       "discovery pass)\ng\t\t: get server stats\n"
       "ip #\t\t: get IP of the client ID\nd #\t\t: disconnect from client ID\n"
       "pass (name password)\t: sets the name and password to allow a remote controller\n"
       "\t\t of this server. If name and password are left blank then the username\n"
       "\t\t and password are cleared and no remote control is allowed.\n\tExample: pass pim pimword\n"},
      {"", kUnknown},
      {"VC", kUnknown},
      {"vc,extra", "Num\tID\tName\n"},
      {"vo", "AdminName: pim\nAdminPass: ********\n" + options},
      {"vf", ""},
      {"vs", servers + "Working:\n" + servers},
      {"g", "Users: 0\t\tFiles: 0\n"},
      {"wel", "(1) server version 16.36\n(2) Hello\n"},
      {"wel 1 Hello world", ""},
      {"wel 12 Hi", ""},
      {"wel 0 Nothing", ""},
      {"wel", "(1) Hello world\n(2) Hello\n(3) Hi\n"},
      {"test", " HashTable32 test:\n i4_strtok test:\n stristr test:\n BoolArray test:\ngo.\n"},
      {"free", "Minimizing the heap.\n"},
      {"ip", "Need Client ID\n"},
      {"ip 3232235777", "IP: 1.1.168.192\n"},
      {"ip 5", "No such client\n"},
      {"d", "Need Client ID\n"},
      {"ds", "Not public: no discovery (the setting public is off)\n"},
      {"d 0", ""},
      {"d 5", "No such client\n"},
      {"m hello", ""},
      {"pass onlyname", ""},
      {"vo", "AdminName: \nAdminPass: \n" + options},
      {"pass pim pimword", ""},
      {"vo", "AdminName: pim\nAdminPass: ********\n" + options},
  };
  for (const Case& c : cases) EXPECT_EQ(console_.run(c.line), c.printed) << "line: \"" << c.line << "\"";
}

TEST_F(AdminTest, ClientsAreListedMessagedFoundAndDisconnected) {
  startWith(adminSettings("console=true\n"));
  ASSERT_TRUE(console_.ready());
  TestClient client;
  ASSERT_TRUE(client.connect(static_cast<uint16_t>(server_.port())));
  LoginInfo info;
  info.name = "tester%s";
  uint32_t id = client.login(info);
  ASSERT_NE(id, 0u);
  client.drain();

  EXPECT_EQ(console_.run("vc"), "Num\tID\tName\n(1)\t" + dotted(id) + "\ttester%s\n");
  EXPECT_EQ(console_.run("g"), "Users: 1\t\tFiles: 0\n");
  // A low ID is looked up (the peer is on loopback); a high ID is the address itself.
  EXPECT_EQ(console_.run("ip " + std::to_string(id)),
            "IP: " + (id > 0xFFFFFF ? dotted(id) : "127.0.0.1") + "\n");

  EXPECT_EQ(console_.run("m hi all, twice"), "");
  std::optional<ClientFrame> text = client.readUntil(0x38);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(textOf(*text), "hi all, twice");

  EXPECT_EQ(console_.run("d " + std::to_string(id)), "Client Disconnected.\n");
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(console_.runUntil("g", "Users: 0\t\tFiles: 0\n"), "Users: 0\t\tFiles: 0\n");
  EXPECT_EQ(console_.run("d " + std::to_string(id)), "No such client\n");
}

TEST_F(AdminTest, ControllerTakesTheOutputAndGivesItBack) {
  startWith(adminSettings("console=true\n"));
  ASSERT_TRUE(console_.ready());

  AdminPeer first;
  ASSERT_TRUE(first.connect(server_.adminPort()));
  ASSERT_TRUE(first.login(kName, kPassword));
  EXPECT_EQ(first.next(), "Valid\n");

  // A second controller is refused even with the right credentials, without answer.
  AdminPeer second;
  ASSERT_TRUE(second.connect(server_.adminPort()));
  ASSERT_TRUE(second.login(kName, kPassword));
  EXPECT_TRUE(second.waitClosed());
  EXPECT_TRUE(second.seen().empty());
  // Its attempt is reported on the channel of the moment: the first controller's.
  EXPECT_TRUE(first.expect("Not Valid\n"));

  // A command of the controller answers with one text, and nothing is printed locally.
  // (Verbose notes of the server may come between the texts a test waits for.)
  size_t mark = server_.output().size();
  ASSERT_TRUE(first.command("g"));
  EXPECT_TRUE(first.expect("Users: 0\t\tFiles: 0"));
  // A command typed at the console is answered on the controller; only the prompt
  // stays local.
  EXPECT_EQ(console_.run("g"), "");
  EXPECT_TRUE(first.expect("Users: 0\t\tFiles: 0"));
  EXPECT_EQ(console_.run("vs"), "");
  EXPECT_TRUE(first.expect("Num\tName\t\tIP\t\tPort\t\tPingCount"));
  EXPECT_TRUE(first.expect("Working:"));
  EXPECT_TRUE(first.expect("Num\tName\t\tIP\t\tPort\t\tPingCount"));
  EXPECT_EQ(server_.output().find("Users:", mark), std::string::npos);

  // Once it leaves the console prints again and another controller may log in.
  first.close();
  EXPECT_EQ(console_.runUntil("g", "Users: 0\t\tFiles: 0\n"), "Users: 0\t\tFiles: 0\n");
  AdminPeer third;
  ASSERT_TRUE(third.connect(server_.adminPort()));
  ASSERT_TRUE(third.login(kName, kPassword));
  EXPECT_EQ(third.next(), "Valid\n");
}

TEST_F(AdminTest, NothingHappensBeforeLoginAndBadLoginsAreDropped) {
  startWith(adminSettings("console=false\n"));
  AdminPeer peer;
  ASSERT_TRUE(peer.connect(server_.adminPort()));
  ASSERT_TRUE(peer.command("g"));
  ASSERT_TRUE(peer.quit());
  EXPECT_TRUE(peer.drain(500).empty());
  ASSERT_TRUE(peer.login(kName, "wrong"));
  EXPECT_TRUE(peer.waitClosed());
  EXPECT_TRUE(peer.seen().empty());
  EXPECT_TRUE(server_.running());

  // Without credentials in the settings nobody gets in.
  ServerProcess open;
  open.writeSettings("console=false\n");
  ASSERT_TRUE(open.start());
  ASSERT_TRUE(open.waitListening(open.adminPort()));
  AdminPeer guest;
  ASSERT_TRUE(guest.connect(open.adminPort()));
  ASSERT_TRUE(guest.login("", ""));
  EXPECT_TRUE(guest.waitClosed());
  EXPECT_TRUE(guest.seen().empty());
}

TEST_F(AdminTest, ControllerQuitWithTheConsoleOffEndsTheProcess) {
  startWith(adminSettings("console=false\n"));
  AdminPeer peer;
  logIn(peer);
  ASSERT_TRUE(peer.quit());
  // The quiet-mode sleep looks at the flag, not only every 10 seconds.
  EXPECT_EQ(server_.waitExit(3000), 1);
}

// A q from the controller asks on the controller and takes the controller's next line
// as the answer: `no` (never run as a command) keeps the server, `yes` ends it.
void answerQuitFromTheController(AdminPeer& peer, ServerProcess& server, const char* no, const char* yes) {
  ASSERT_TRUE(peer.command("q"));
  EXPECT_TRUE(peer.expect("Are you sure you want to exit?(y or n): "));
  ASSERT_TRUE(peer.command(no));
  ASSERT_TRUE(peer.command("g"));
  EXPECT_TRUE(peer.expect("Users: 0\t\tFiles: 0"));
  EXPECT_TRUE(server.running());
  ASSERT_TRUE(peer.command("q"));
  EXPECT_TRUE(peer.expect("Are you sure you want to exit?(y or n): "));
  ASSERT_TRUE(peer.command(yes));
  // Nothing is typed at the server's own console.
  EXPECT_EQ(server.waitExit(3000), 1);
}

TEST_F(AdminTest, ControllerConfirmationWithTheConsoleOffReadsNothing) {
  // Standard input stays open and silent: a confirmation that read it would hold the
  // controller's worker (and so the shutdown) for ever.
  startWith(adminSettings("console=false\n"));
  AdminPeer peer;
  logIn(peer);
  answerQuitFromTheController(peer, server_, "g", "y");
}

TEST_F(AdminTest, ControllerConfirmationWithTheConsoleOnIsTheControllersNextLine) {
  startWith(adminSettings("console=true\n"));
  ASSERT_TRUE(console_.ready());
  AdminPeer peer;
  logIn(peer);
  answerQuitFromTheController(peer, server_, "n", "Y");
}

TEST_F(AdminTest, ControllerQuitWithTheConsoleOnEndsTheProcessWithoutAConsoleLine) {
  startWith(adminSettings("console=true\n"));
  ASSERT_TRUE(console_.ready());
  AdminPeer peer;
  logIn(peer);
  ASSERT_TRUE(peer.quit());
  EXPECT_EQ(server_.waitExit(3000), 1);
}

TEST_F(AdminTest, QuitAtTheConsoleAsksFirst) {
  startWith("console=true\n");
  ASSERT_TRUE(console_.ready());
  const std::string question = "Are you sure you want to exit?(y or n): \n";
  // The question waits for its answer; the next prompt comes after that.
  size_t mark = server_.output().size();
  ASSERT_TRUE(server_.writeInput("q\n"));
  EXPECT_EQ(console_.waitFrom(mark, question), mark);
  EXPECT_EQ(console_.run("n"), "");
  EXPECT_TRUE(server_.running());
  mark = server_.output().size();
  ASSERT_TRUE(server_.writeInput("q\n"));
  EXPECT_EQ(console_.waitFrom(mark, question), mark);
  ASSERT_TRUE(server_.writeInput("y\n"));
  EXPECT_EQ(server_.waitExit(), 1);
  EXPECT_EQ(server_.output().substr(mark), question);
}

TEST_F(AdminTest, EndOfConsoleInputGoesOnAsInQuietMode) {
  startWith(adminSettings("console=true\n"));
  ASSERT_TRUE(console_.ready());
  size_t mark = server_.output().size();
  server_.closeInput();
  server_.collectOutput(1500);
  // No more prompts, no dispatched empty lines.
  EXPECT_EQ(server_.output().substr(mark), "");
  ASSERT_TRUE(server_.running());

  AdminPeer peer;
  logIn(peer);
  // A controller's confirmation is its own next line, whatever the console input.
  ASSERT_TRUE(peer.command("q"));
  EXPECT_TRUE(peer.expect("Are you sure you want to exit?(y or n): "));
  ASSERT_TRUE(peer.command("n"));
  ASSERT_TRUE(peer.command("g"));
  EXPECT_TRUE(peer.expect("Users: 0\t\tFiles: 0"));
  ASSERT_TRUE(peer.quit());
  EXPECT_EQ(server_.waitExit(3000), 1);
}

TEST_F(AdminTest, ThePasswordIsNeverShown) {
  startWith(adminSettings("console=true\nlogFile=true\nverbose=true\n"));
  ASSERT_TRUE(console_.ready());
  console_.run("vo");

  AdminPeer wrong;
  ASSERT_TRUE(wrong.connect(server_.adminPort()));
  ASSERT_TRUE(wrong.login(kName, "wr0ng-guess"));
  EXPECT_TRUE(wrong.waitClosed());

  // Right after a failed login the address waits a moment: tried until it is heard.
  std::unique_ptr<AdminPeer> good;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!good && std::chrono::steady_clock::now() < deadline) {
    auto candidate = std::make_unique<AdminPeer>();
    ASSERT_TRUE(candidate->connect(server_.adminPort()));
    ASSERT_TRUE(candidate->login(kName, kPassword));
    if (candidate->next(500) == std::optional<std::string>("Valid\n")) {
      good = std::move(candidate);
    } else {
      candidate->waitClosed();
      // Paced, so that the refusals' verbose lines never fill the output pipe.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(good);
  AdminPeer& peer = *good;
  ASSERT_TRUE(peer.command("vo"));
  ASSERT_TRUE(peer.command("pass other n3w-secret"));
  ASSERT_TRUE(peer.command("vo"));
  ASSERT_TRUE(peer.command("g"));
  ASSERT_TRUE(peer.expect("Users: 0\t\tFiles: 0"));
  peer.close();
  EXPECT_EQ(console_.runUntil("g", "Users: 0\t\tFiles: 0\n"), "Users: 0\t\tFiles: 0\n");
  EXPECT_NE(console_.run("vo").find("AdminName: other\nAdminPass: ********\n"), std::string::npos);
  ASSERT_TRUE(server_.signal(SIGTERM));
  EXPECT_EQ(server_.waitExit(), 1);

  std::string texts;
  for (const std::string& text : peer.seen()) texts += text;
  const std::string out = server_.output();
  const std::string log = server_.dir().read("log");
  EXPECT_NE(log.find("CONT_LOGIN: pim, ********\n"), std::string::npos) << log;
  EXPECT_NE(texts.find("AdminName: other"), std::string::npos) << texts;
  for (const char* secret : {kPassword, "wr0ng-guess", "n3w-secret"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(texts.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
