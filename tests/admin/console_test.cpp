// The console's dispatcher and the server's commands, run against a console of the
// test's own with a recording output channel: word separators and case, the help,
// welcome-text edits, client-ID parsing of "ip" and "d", the credentials of "pass"
// and "vo", broadcasting, quitting with its confirmation, and reading the input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/admin/server_console.h"
#include "server/core/server_settings.h"
#include "server/records/meta_tag.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/server_discovery.h"
#include "server/tasks/packet.h"
#include "support/recording_channel.h"

namespace {

// Carries its own line end, since the recorded texts are compared whole.
const char* const kUnknown = "Unrecognized command. type ? for help\n";

// A client in the client table with a chosen ID and no socket.
class FakeClient : public ClientConnection {
 public:
  // Neither a socket nor a pool is given; the ID alone is enough for the console's commands to
  // find the client.
  explicit FakeClient(uint32_t id) : ClientConnection(nullptr, nullptr) { setId(id); }
};

// The texts of the 0x38 messages queued on a connection, in order.
std::vector<std::string> queuedTexts(Connection& connection) {
  std::vector<std::string> texts;
  i4_lock guard(connection.sendQueue().lock());
  // The list ends in a node whose item is null, so the loop tests the item and not the node. The
  // queue's lock is held for the whole walk.
  for (PtrList::Node* n = connection.sendQueue().head(); n->item != nullptr; n = n->next) {
    auto* packet = static_cast<Packet*>(n->item);
    const uint8_t* body = packet->body().buffer();
    EXPECT_EQ(body[0], 0x38);
    // The length is two bytes, low byte first, after the type byte. "hello out there" has 15
    // characters, so its body starts 38 0F 00 and is 18 bytes long.
    const uint32_t length = body[1] | body[2] << 8;
    EXPECT_EQ(packet->bodyLength(), 3 + length);
    texts.emplace_back(reinterpret_cast<const char*>(body + 3), length);
  }
  return texts;
}

// Closes a memory stream given to the console as its input.
class InputText {
 public:
  explicit InputText(const std::string& text) : text_(text) {
    // fmemopen may refuse a size of 0, so an empty text is read from /dev/null, which ends at
    // once. The stream reads text_'s own storage, so text_ must stay unchanged until the file is
    // closed.
    file_ = text_.empty() ? std::fopen("/dev/null", "r") : fmemopen(text_.data(), text_.size(), "r");
  }
  ~InputText() { std::fclose(file_); }
  std::FILE* file() { return file_; }

 private:
  std::string text_;
  std::FILE* file_;
};

// Gives each test a console and a recording channel. The welcome lines live in the shared server
// settings, so they are saved before a test and put back after it, or one test's edits would reach
// the next.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    saveWelcome();
  }
  void TearDown() override { restoreWelcome(); }

  // The texts the command line printed, in order.
  std::vector<std::string> run(const char* line) {
    // Cleared first so the result holds this line's texts alone. The entries stay in channel_
    // afterwards, and tests look at them again by kind.
    channel_.clear();
    console_.dispatch(line);
    std::vector<std::string> texts;
    for (auto& entry : channel_.entries()) texts.push_back(entry.text);
    return texts;
  }

  std::vector<std::string> welcomeTexts() {
    std::vector<std::string> texts;
    // The texts are copied under the list's lock, so the result stays valid when the lines are
    // later cleared or replaced.
    LockedPtrList& list = serverSettings()->welcomeLines_;
    i4_lock guard(list.lock());
    for (PtrList::Node* n = list.head(); n->item != nullptr; n = n->next)
      texts.emplace_back(static_cast<const char*>(n->item));
    return texts;
  }
  void setWelcome(std::initializer_list<const char*> texts) {
    serverSettings()->clearWelcomeLines();
    for (const char* text : texts) serverSettings()->addWelcomeLine(text);
  }

  // Declared before scoped_, which takes its address, so the channel is built first and destroyed
  // last.
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
  ServerConsole console_;

 private:
  void saveWelcome() { saved_ = welcomeTexts(); }
  void restoreWelcome() {
    serverSettings()->clearWelcomeLines();
    for (auto& text : saved_) serverSettings()->addWelcomeLine(text.c_str());
  }
  std::vector<std::string> saved_;
};

TEST_F(ConsoleTest, WordsAreCutAtEverySeparatorAndMatchedExactly) {
  struct Case {
    const char* line;
    std::vector<std::string> printed;
  };
  // Space, comma, tab and newline all separate words, and a line of separators alone has no
  // command. Case counts, and neither a shorter word (v) nor a longer one (vcx) matches vc. Words
  // after a known command that takes no arguments are ignored.
  const std::vector<Case> cases = {
      {"", {kUnknown}},
      {" ,\t\n", {kUnknown}},
      {"VC", {kUnknown}},
      {"v", {kUnknown}},
      {"vcx", {kUnknown}},
      {"vc", {"Num\tID\tName"}},
      {"vc,extra", {"Num\tID\tName"}},
      {" \t,vc\textra", {"Num\tID\tName"}},
      {"vf", {}},
      {"vf anything at all", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.printed) << "line: \"" << c.line << "\"";
  // The unknown-command text goes through printLine (which adds its own line end).
  run("nonsense");
  EXPECT_EQ(channel_.texts(RecordingChannel::kLine), std::vector<std::string>{kUnknown});
}

TEST_F(ConsoleTest, HandlerGetsTheWholeUntouchedLineAndTheFirstRowWins) {
  // Static, so the handlers can reach it without capturing anything; it is cleared because it
  // outlives one run of the test.
  static std::vector<std::string> seen;
  seen.clear();
  Console console;
  console.addCommand("x", [](Console&, char* line) {
    seen.push_back(std::string("first:") + line);
    line[0] = '#';  // a handler may change its copy
  });
  console.addCommand("x", [](Console&, char* line) { seen.push_back(std::string("second:") + line); });
  const char* line = "  x, a  b";
  console.dispatch(line);
  console.dispatch(line);
  // Two equal entries show both rules: the second row for x never ran, and the '#' written by the
  // first call did not reach the line given to the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"first:  x, a  b", "first:  x, a  b"}));
  EXPECT_STREQ(line, "  x, a  b");
}

TEST_F(ConsoleTest, UnknownCommandIsVirtualAndGetsTheLine) {
  struct Counting : Console {
    std::vector<std::string> lines;
    void unknownCommand(const char* line) override { lines.emplace_back(line); }
  } console;
  console.dispatch("what now");
  console.dispatch(",,");
  // A line of separators alone is also passed on as it was typed, not as an empty text.
  EXPECT_EQ(console.lines, (std::vector<std::string>{"what now", ",,"}));
}

TEST_F(ConsoleTest, HelpPrintsItsSeventeenLinesInOrder) {
  const std::vector<std::string> help = {
      "Commands: (optional arguments)",
      "m message\t: broadcast a message to all clients",
      "\tExample: m hello out there",
      "wel (# newMessage)\t: Change or view the welcome strings.",
      "q\t\t: quit",
      "vc\t\t: view all clients connected.",
      "vf\t\t: view all files published.",
      "vo\t\t: view the optional settings.",
      "vs\t\t: view known servers.",
      "ds\t\t: find other servers now (a discovery pass)",
      "g\t\t: get server stats",
      "ip #\t\t: get IP of the client ID",
      "d #\t\t: disconnect from client ID",
      "pass (name password)\t: sets the name and password to allow a remote controller",
      "\t\t of this server. If name and password are left blank then the username",
      "\t\t and password are cleared and no remote control is allowed.",
      "\tExample: pass pim pimword",
  };
  EXPECT_EQ(run("?"), help);
  // The same count among the line texts alone shows that each help line is printed by its own
  // printLine call.
  EXPECT_EQ(channel_.texts(RecordingChannel::kLine).size(), 17u);
}

TEST_F(ConsoleTest, CommandTableIsInRegistrationOrder) {
  std::vector<std::string> words;
  for (PtrList::Node* n = console_.commands().head(); n->item != nullptr; n = n->next)
    words.emplace_back(static_cast<ConsoleCommand*>(n->item)->word);
  // The order matters because the first matching row wins. "test" and "free" are in the table
  // although the help does not list them, so a new command has to be entered here as well as in
  // the help.
  EXPECT_EQ(words, (std::vector<std::string>{"?", "q", "vc", "vf", "vo", "vs", "m", "pass", "g", "wel",
                                             "test", "free", "ip", "d", "ds"}));
}

TEST_F(ConsoleTest, WelcomeTextsAreListedReplacedAndAppended) {
  setWelcome({"server version 16.36", "Hello", "Bye"});
  EXPECT_EQ(run("wel"), (std::vector<std::string>{"(1) server version 16.36", "(2) Hello", "(3) Bye"}));

  struct Case {
    const char* line;
    std::vector<std::string> after;
  };
  // The cases build on each other: each list is the state the next line starts from. A number past
  // the end appends, as 12 does with three lines, and so does -2; 0 and a word without digits
  // change nothing. Digits are read up to the first other character, so 1x means 1, and a number
  // without text stores an empty line.
  const std::vector<Case> cases = {
      {"wel 1 Hello world", {"Hello world", "Hello", "Bye"}},
      {"wel 12 Hi", {"Hello world", "Hello", "Bye", "Hi"}},
      {"wel 0 Nothing", {"Hello world", "Hello", "Bye", "Hi"}},
      {"wel x Nothing", {"Hello world", "Hello", "Bye", "Hi"}},
      {"wel -2 Last", {"Hello world", "Hello", "Bye", "Hi", "Last"}},
      // The text starts after exactly one separator; more are kept.
      {"wel 2,  two, spaced", {"Hello world", "  two, spaced", "Bye", "Hi", "Last"}},
      {"wel 3", {"Hello world", "  two, spaced", "", "Hi", "Last"}},
      {"wel 1x One", {"One", "  two, spaced", "", "Hi", "Last"}},
  };
  for (const Case& c : cases) {
    // An edit prints nothing, whether it changed the list or was ignored.
    EXPECT_TRUE(run(c.line).empty()) << c.line;
    EXPECT_EQ(welcomeTexts(), c.after) << c.line;
  }
}

TEST_F(ConsoleTest, IpAndDisconnectReadClientIds) {
  struct Case {
    const char* line;
    std::vector<std::string> printed;
  };
  const std::vector<Case> cases = {
      {"ip", {"Need Client ID"}},
      {"d", {"Need Client ID"}},
      {"ip 0", {}},
      {"d 0", {}},
      {"ip abc", {}},
      // A high ID is the address itself, lowest byte first.
      {"ip 3232235777", {"IP: 1.1.168.192"}},
      {"ip 16777216x", {"IP: 0.0.0.1"}},
      {"ip -1", {"IP: 255.255.255.255"}},
      {"ip 4294967296", {}},  // wraps to 0
      {"ip 4294967297", {"No such client"}},
      {"ip 77", {"No such client"}},
      {"d 77", {"No such client"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.printed) << c.line;
}

TEST_F(ConsoleTest, ListsFindsAndDisconnectsClients) {
  FakeClient named(5);
  // The %s in the name must come out unchanged, which shows that a name is never used as a format
  // string.
  named.record().setName("a%sb");
  FakeClient nameless(0x0100007F);  // a high ID: 127.0.0.1

  EXPECT_EQ(run("vc"),
            (std::vector<std::string>{"Num\tID\tName", "(1)\t5.0.0.0\ta%sb", "(2)\t127.0.0.1\t(null)"}));
  // The client has no socket, so its peer address is unknown.
  EXPECT_EQ(run("ip 5"), std::vector<std::string>{"IP: unknown"});
  // Checked before the command as well, so that the change to closing can only come from "d 5".
  EXPECT_FALSE(named.closing());
  EXPECT_EQ(run("d 5"), std::vector<std::string>{"Client Disconnected."});
  EXPECT_TRUE(named.closing());
  // 16777343 is 0x0100007F, the nameless client's ID in decimal.
  EXPECT_EQ(run("d 16777343"), std::vector<std::string>{"Client Disconnected."});
  EXPECT_TRUE(nameless.closing());
  // Both clients are still counted: disconnecting has only marked them as closing, and the objects
  // live until the test ends.
  EXPECT_EQ(run("g"), std::vector<std::string>{"Users: 2\t\tFiles: 0"});
}

TEST_F(ConsoleTest, ANameTagOfAnotherKindIsShownAsItsValue) {
  // A peer chooses the kind of every tag it sends, the Name tag's included.
  const int32_t number = 0x41414141;
  uint8_t hash[16];
  // The bytes A0 to AF make each position distinct, so the 32 hex digits expected below also prove
  // their order.
  for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  FakeClient integer(5);
  integer.record().addTag(makeTag(kTagKindInt, tagIdText(kTagName), &number));
  FakeClient hashed(6);
  hashed.record().addTag(makeTag(kTagKindHash, tagIdText(kTagName), hash));
  EXPECT_EQ(run("vc"), (std::vector<std::string>{"Num\tID\tName", "(1)\t5.0.0.0\t1094795585",
                                                 "(2)\t6.0.0.0\ta0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}));

  ServerList& known = serverDiscovery()->knownServers();
  auto* server = new ServerMeta;
  server->setAddress("1.2.3.4", 4661);
  server->addTag(makeTag(kTagKindInt, tagIdText(kTagName), &number));
  // The row number is worked out from the count before the append, so the test holds however many
  // servers are already known. For the same reason the row is searched for among all those
  // printed.
  const std::string row = "(" + std::to_string(known.count() + 1) + ")\t1094795585\t1.2.3.4\t4661\t0";
  known.append(server);
  const std::vector<std::string> printed = run("vs");
  // The list is shared beyond this test, so the record must be taken out before it is deleted; the
  // printed rows are copies and can be checked afterwards.
  known.records().remove(server);
  delete server;
  EXPECT_NE(std::find(printed.begin(), printed.end(), row), printed.end());
}

TEST_F(ConsoleTest, MessageSendsTheRestOfTheLineToEveryClient) {
  FakeClient first(7);
  FakeClient second(8);
  EXPECT_TRUE(run("m hello out there").empty());
  EXPECT_TRUE(run("m").empty());
  EXPECT_TRUE(run("m,a,b").empty());
  // Only the one separator after the command word is dropped: "m,a,b" sends "a,b" with its comma
  // kept, and a bare "m" still sends an empty message.
  const std::vector<std::string> expected = {"hello out there", "", "a,b"};
  EXPECT_EQ(queuedTexts(first), expected);
  EXPECT_EQ(queuedTexts(second), expected);
}

TEST_F(ConsoleTest, PassSetsOrClearsTheCredentialsAndVoNeverShowsThePassword) {
  auto options = [this] {
    std::vector<std::string> texts = run("vo");
    EXPECT_EQ(texts.size(), 6u);
    // Only the first two of the six lines concern the credentials; the rest are cut off so the
    // comparisons need not know them.
    texts.resize(2);
    return texts;
  };
  // Before any name is set it prints as (null); once cleared it prints as an empty text. In
  // neither state does an empty login succeed.
  EXPECT_EQ(options(), (std::vector<std::string>{"AdminName: (null)", "AdminPass: "}));
  EXPECT_FALSE(console_.checkLogin("", ""));

  EXPECT_TRUE(run("pass pim pimword").empty());
  EXPECT_TRUE(console_.checkLogin("pim", "pimword"));
  EXPECT_EQ(options(), (std::vector<std::string>{"AdminName: pim", "AdminPass: ********"}));
  // options() shortened only its own copy, so channel_ still holds all six lines of the last "vo"
  // and each is searched for the password.
  for (auto& entry : channel_.entries()) EXPECT_EQ(entry.text.find("pimword"), std::string::npos);

  // A name without a password clears the stored pair instead of keeping the old password, so both
  // the former login and one with an empty password fail.
  EXPECT_TRUE(run("pass pim").empty());
  EXPECT_FALSE(console_.checkLogin("pim", "pimword"));
  EXPECT_FALSE(console_.checkLogin("pim", ""));
  EXPECT_EQ(options(), (std::vector<std::string>{"AdminName: ", "AdminPass: "}));

  run("pass,a,b");
  EXPECT_TRUE(console_.checkLogin("a", "b"));
  run("pass");
  EXPECT_FALSE(console_.checkLogin("a", "b"));
}

TEST_F(ConsoleTest, LoginNeedsExactlyTheStoredTexts) {
  console_.setAdmin("pim", "pimword");
  EXPECT_TRUE(console_.checkLogin("pim", "pimword"));
  // Each pair misses in one way: a different case, one character too few or too many, an empty
  // text, or no text at all.
  const char* const wrong[][2] = {
      {"Pim", "pimword"}, {"pim", "Pimword"}, {"pim", "pimwor"}, {"pim", "pimword!"},
      {"pi", "pimword"},  {"pim", ""},        {"", "pimword"},   {nullptr, nullptr},
  };
  for (auto& pair : wrong) EXPECT_FALSE(console_.checkLogin(pair[0], pair[1])) << pair[0] << "/" << pair[1];
  // Either text empty or missing clears the credentials.
  console_.setAdmin("pim", "");
  EXPECT_FALSE(console_.checkLogin("pim", ""));
  console_.setAdmin(nullptr, "pimword");
  // The name is missing this time, and the login offers an empty one with the right password: a
  // cleared name must not match an empty text.
  EXPECT_FALSE(console_.checkLogin("", "pimword"));
}

TEST_F(ConsoleTest, QuitAsksAndReadsTheAnswerFromTheInput) {
  struct Case {
    const char* input;
    bool stillRunning;
  };
  // "yes" and "Y" quit, the latter even without a line end. A blank line, or input that ends
  // before any answer, counts as no.
  const std::vector<Case> cases = {{"n\n", true}, {"\n", true}, {"", true}, {"yes\n", false}, {"Y", false}};
  for (const Case& c : cases) {
    // A new console for each answer, because one that has quit would no longer be running for the
    // next case.
    ServerConsole console;
    InputText input(c.input);
    console.setInput(input.file());
    channel_.clear();
    console.dispatch("q");
    EXPECT_EQ(console.running(), c.stillRunning) << "answer: \"" << c.input << "\"";
    EXPECT_EQ(channel_.texts(RecordingChannel::kLine),
              std::vector<std::string>{"Are you sure you want to exit?(y or n): "});
  }
}

TEST_F(ConsoleTest, ReadCommandPromptsOnStandardOutputAndStopsAtTheEnd) {
  InputText input("g\nvf\n");
  console_.setInput(input.file());
  channel_.clear();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(console_.readCommand());
  EXPECT_TRUE(console_.readCommand());
  // This read meets the end: it still prints its prompt but returns false and sets inputEnded().
  // The fourth read sees that and returns without a prompt, which is why three are expected.
  EXPECT_FALSE(console_.readCommand());
  EXPECT_TRUE(console_.inputEnded());
  EXPECT_FALSE(console_.readCommand());
  const std::string printed = testing::internal::GetCapturedStdout();
  // One prompt for each read that met a line or the end; none after that.
  EXPECT_EQ(printed, "> > > ");
  EXPECT_EQ(channel_.texts(RecordingChannel::kLine).size(), 1u);  // "g"; the prompt is not a channel text
  EXPECT_TRUE(console_.running());
}

TEST_F(ConsoleTest, AStopRequestCutsTheWaitForStandardInputShort) {
  // A stop signal that lands just before the read would not interrupt it: the console
  // waits for standard input in steps that look at the stop request instead.
  int fds[2];
  // An open pipe with nothing written takes the place of standard input, so a read waits instead
  // of meeting the end. The real descriptor is kept in saved and put back at the end.
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(0);
  ASSERT_EQ(::dup2(fds[0], 0), 0);
  static std::atomic<int> checks{0};
  checks = 0;
  console_.setInput(nullptr);
  // False twice and true from the third call on, so the wait has to go through several steps
  // before it stops; the count of exactly 3 below depends on this.
  console_.setInterruptCheck([] { return ++checks > 2; });
  // Should the wait not look at the request, a line arrives after a while instead.
  std::atomic<bool> done{false};
  std::thread late([&] {
    // 100 sleeps of 50 ms give about 5 seconds, after which the written line ends the read, so a
    // failing test finishes instead of hanging.
    for (int i = 0; i < 100 && !done; ++i) ::usleep(50 * 1000);
    if (!done) (void)!::write(fds[1], "vf\n", 3);
  });
  testing::internal::CaptureStdout();
  // A wait cut short returns true, as a handled line does; false is kept for the end of the input,
  // which has not been reached here.
  EXPECT_TRUE(console_.readCommand());
  done = true;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(checks.load(), 3);
  EXPECT_FALSE(console_.inputEnded());
  // The thread may still use the pipe's write end, so it is joined before the descriptors are
  // closed.
  late.join();
  console_.setInterruptCheck(nullptr);
  ::dup2(saved, 0);
  ::close(saved);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ConsoleTest, ALongLineIsReadInPieces) {
  // 254 characters are one line; what follows comes as the next one.
  std::string line = "g" + std::string(253, ' ') + "vc\n";
  InputText input(line);
  console_.setInput(input.file());
  testing::internal::CaptureStdout();
  channel_.clear();
  EXPECT_TRUE(console_.readCommand());
  EXPECT_TRUE(console_.readCommand());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(channel_.texts(RecordingChannel::kLine),
            (std::vector<std::string>{"Users: 0\t\tFiles: 0", "Num\tID\tName"}));
}

}  // namespace
