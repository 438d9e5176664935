// The ombrix-client binary end to end against the real server on loopback ports:
// help texts, options anywhere on the line, login, publish then search (files of 4 GiB
// and more too), paging, sources, rooms, the server list, UDP status, the --json
// documents, the metrics and the admin port (and a fake admin door for the refusals the
// server may explain). Every run of the client is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json_reader.h"
#include "support/server_process.h"

namespace {

// Starts the client as a child process, usually against a server started for the test, and judges
// it by exit status and printed text. run covers commands that end by themselves; a publisher or
// chat listener stays a ClientRun object, so that its connection lives while further runs query
// the server. The server may index an offer after the publisher has reported it, so searches
// repeat until the expected total shows. clientBinary looks beside the server binary named by
// OMBRIX_BINARY, so both have to be built into one directory.
std::string clientBinary() {
  std::string server = OMBRIX_BINARY;
  return server.substr(0, server.rfind('/')) + "/ombrix-client";
}

// One run of the client binary with its output (standard output and error together)
// read through a pipe. The child gets its own session, so it has no terminal to ask a
// password on, and the admin password only when the test gives it.
class ClientRun {
 public:
  // input, when given, is the client's standard input (then closed); otherwise it reads
  // /dev/null.
  explicit ClientRun(const std::vector<std::string>& args, const std::string& password = "",
                     const std::string& input = "") {
    int out[2];
    int in[2];
    // Close-on-exec matters here: dup2 gives the child descriptors 0, 1 and 2 without the flag,
    // and the originals vanish at exec. Otherwise the child would hold the write end of its own
    // input and never see it end.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      // An empty string counts as no input; /dev/null then gives end of file at the first read.
      if (input.empty()) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      } else {
        ::dup2(in[0], 0);
      }
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // Removes a password inherited from the environment of the test run, so that a run without
      // one really has none.
      if (password.empty())
        ::unsetenv("OMBRIX_ADMIN_PASSWORD");
      else
        ::setenv("OMBRIX_ADMIN_PASSWORD", password.c_str(), 1);
      std::string path = clientBinary();
      std::vector<char*> argv{path.data()};
      // execv wants pointers to writable characters and args is const, so the arguments are copied
      // first.
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    // Small enough for the pipe's buffer: written at once, then the input ends.
    if (!input.empty()) {
      const ssize_t written = ::write(in[1], input.data(), input.size());
      (void)written;  // a short write shows in the test's expectations
    }
    ::close(in[1]);
    // The parent's own copy of the write end is closed by now; while it stayed open, reading would
    // never reach the end of the output.
    out_ = out[0];
  }
  ~ClientRun() {
    // A negative status_ means the child was not collected yet: it is killed and reaped, so that a
    // failed assertion leaves no process or connection behind. Once collected, its pid may belong
    // to another process and must not be signalled.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads until the output holds text; false after timeoutMs.
  bool waitForOutput(const std::string& text, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Searches all that was read so far, so text that came in during an earlier wait is found at
    // once.
    while (output_.find(text) == std::string::npos) {
      if (!pump(deadline)) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  // The exit status once the client ended; -1 (and killed) after timeoutMs.
  int wait(int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The pipe is drained before the exit is awaited: a client with more output than the pipe
    // holds would block in its write and never end.
    while (pump(deadline)) {
    }
    int status = 0;
    for (;;) {
      // The output can end a moment before the process does, so the exit is polled every 10 ms and
      // not waited for without a bound.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      // status_ stays negative here, which is what makes the destructor kill the client.
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::usleep(10000);
    }
    // Death by a signal becomes 128 plus its number, as shells report it: SIGTERM, 15, gives 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Ends a client that holds its connection (SIGTERM) and gives its status.
  int stop() {
    ::kill(pid_, SIGTERM);
    // Collects the exit and also whatever the client printed while it was leaving.
    return wait();
  }
  const std::string& output() const { return output_; }

 private:
  // Reads what arrives before the deadline; false at end of output or the deadline.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    // Worked out anew on each call against a fixed deadline, so output that trickles in cannot
    // stretch the wait. Less than a whole millisecond left counts as none.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (out_ < 0 || left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // Zero is the end of the output, reached when the last write end is closed.
    if (n <= 0) return false;
    output_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  // Read end of the pipe that carries both output streams.
  int out_ = -1;
  int status_ = -1;
  // Grows with each successful pump and is never cut, so checks see the output from its first
  // byte.
  std::string output_;
};

// What a finished run left behind. status is -1 when the client did not end in time, and output
// then holds what came until the deadline.
struct Result {
  int status;
  std::string output;
};

// Runs one client to its end within the default limit of wait. The password travels in the child's
// environment, not on its command line. The ClientRun ends with this function, so a client that
// timed out is killed on return.
Result run(const std::vector<std::string>& args, const std::string& password = "",
           const std::string& input = "") {
  ClientRun client(args, password, input);
  int status = client.wait();
  return {status, client.output()};
}

// Shared by the server's settings and the client runs; the admin test also searches the output for
// it.
const char kPassword[] = "pw-for-this-test-only";

// Gives each test a server of its own, since gtest builds a new fixture every time. Counts of
// files and rooms therefore start from a known state, and a test may stop or kill the server
// without touching the others.
class ClientAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked first, because a missing binary would otherwise show up as an unexplained exit
    // status 127 from the child.
    ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
        << "build the ombrix-client target: " << clientBinary();
    // The tests lean on these values: two rooms, the welcome text, the server's name and the admin
    // account. Large files and compression are not switched on here, and the tests of a server
    // without them depend on that.
    server_.writeSettings(std::string("console=false\nthisIP=127.0.0.1\nname=TestServer\n"
                                      "welcome[0]=Hello there\nroom[0]=main\nroom[1]=music\n"
                                      "adminName=boss\nadminPass=") +
                          kPassword + "\n");
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.waitListening(server_.port()));
    // The admin port is waited for as well, since some tests connect to it as soon as SetUp
    // returns.
    ASSERT_TRUE(server_.waitListening(server_.adminPort()));
  }
  // Common arguments first, then the command and its own.
  std::vector<std::string> args(std::vector<std::string> command) {
    // The port differs from server to server, so it is read at each call. Admin runs talk to
    // another port and build their arguments themselves.
    std::vector<std::string> all{"--port", std::to_string(server_.port()), "--timeout", "5000"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }
  std::string adminPort() { return std::to_string(server_.adminPort()); }

  ServerProcess server_;
};

// ---- help ----------------------------------------------------------------------

TEST(ClientHelp, EveryCommandExplainsItselfAndBadUseExitsTwo) {
  ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
      << "build the ombrix-client target: " << clientBinary();
  // A new command needs an entry here to have its help checked.
  const char* commands[] = {"login",   "publish", "search", "sources",  "ping",   "rooms", "chat",
                            "servers", "users",   "user",   "callback", "status", "admin", "stats"};
  Result global = run({"--help"});
  EXPECT_EQ(global.status, 0);
  for (const char* c : commands) {
    // The two spaces before and the one after make this a whole entry of the list: without the
    // last one, \"user\" would also match \"users\".
    EXPECT_NE(global.output.find(std::string("  ") + c + " "), std::string::npos) << c;
    Result help = run({c, "--help"});
    EXPECT_EQ(help.status, 0) << c;
    // rfind with position 0 asks whether the text starts with the usage line, not whether it holds
    // it somewhere.
    EXPECT_EQ(help.output.rfind(std::string("usage: ombrix-client ") + c, 0), 0u) << help.output;
    EXPECT_EQ(run({"help", c}).output, help.output) << c;
  }
  EXPECT_NE(run({"search", "--help"}).output.find("@Type=Audio"), std::string::npos);
  // No server runs in this test: the bad command lines below must be refused from the arguments
  // alone.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
  Result unknown = run({"rooms", "--colour"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown option --colour"), std::string::npos);
  EXPECT_EQ(run({"search", "--port", "0", "x"}).status, 2);
  // The parenthesis is left open, and the message has to name what is missing.
  Result bad = run({"search", "--bytes", "(a"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("missing )"), std::string::npos);
  // --bytes prints the encoded query without a server. In it the five letters of Audio follow
  // their length, 05 00, and 1000, which is 0x3e8, stands as e8 03 00 00, low byte first.
  EXPECT_EQ(run({"search", "--bytes", "@Type=Audio", "size>1000"}).output,
            "00 00 02 05 00 41 75 64 69 6f 01 00 03 03 e8 03 00 00 01 01 00 02\n");
}

// ---- options anywhere ----------------------------------------------------------

TEST_F(ClientAgainstServer, OptionsStandBeforeOrAfterTheCommand) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // The UDP status port is given as the client port plus 4. The password is set for all these
  // runs, though just the admin line needs it.
  const Case cases[] = {
      {{"rooms", "--port", port}, 0, "rooms: 2\n"},
      {{"--timeout", "5000", "rooms", "--port", port}, 0, "rooms: 2\n"},
      // An option's value is never taken for the command.
      {{"--port", port, "--nick", "rooms", "login"}, 0, "(low)"},
      {{"--hold", "0", "--port", port, "login"}, 0, "text: Hello there"},
      {{"--pages", "2", "--port", port, "search", "nothing"}, 0, "total: 0 records"},
      {{"--udp-port", std::to_string(server_.port() + 4), "status"}, 0, "status: "},
      {{"--admin-port", adminPort(), "--name", "boss", "admin", "g"}, 0, "Users:"},
      // An option of another command is still refused, by the command's own rules.
      {{"--port", port, "--admin-port", adminPort(), "ping"}, 3, "unknown option --admin-port"},
      {{"--listen", "status", "--port", port}, 2, "--listen is a login option: status does not log in"},
  };
  // The joined command line goes into the trace, since several cases differ only in the order of
  // their arguments.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Result result = run(c.args, kPassword);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
}

// ---- the client port -----------------------------------------------------------

TEST_F(ClientAgainstServer, LoginGivesALowIdOrWithAListenerAHighIdAndTheWelcome) {
  Result low = run(args({"login"}));
  EXPECT_EQ(low.status, 0) << low.output;
  EXPECT_NE(low.output.find("(low)"), std::string::npos) << low.output;
  EXPECT_NE(low.output.find("text: server version 16.36"), std::string::npos) << low.output;
  EXPECT_NE(low.output.find("text: Hello there"), std::string::npos) << low.output;

  // With a listener the id is printed as the client's address, and over loopback that is
  // 127.0.0.1.
  Result high = run(args({"--listen", "login"}));
  EXPECT_EQ(high.status, 0) << high.output;
  EXPECT_NE(high.output.find("id: 127.0.0.1 (high)"), std::string::npos) << high.output;

  // A login the server refuses ends with status 1; status 2 is kept for a wrong command line.
  Result old = run(args({"--client-version", "10", "login"}));
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.output.find("out of date client"), std::string::npos) << old.output;
  EXPECT_NE(old.output.find("refused this client version"), std::string::npos) << old.output;
}

TEST_F(ClientAgainstServer, PublishedFilesAreFoundWhileThePublisherStays) {
  // Fields are separated by tabs: hash, name, size, type and format. The line starting with # is
  // not an entry, so three lines give two files.
  server_.dir().write("list.txt",
                      "# two files\n"
                      "000102030405060708090a0b0c0d0e0f\tAbba - Gold.mp3\t4000000\tAudio\tmp3\n"
                      "101112131415161718191a1b1c1d1e1f\tholiday video.avi\t70000000\tVideo\tavi\n");
  // Has to stay in scope for the searches below: its destructor kills the client, and the files go
  // with the connection.
  ClientRun publisher(
      args({"--listen", "--nick", "alice", "publish", "--hold", "60", server_.dir().path("list.txt")}));
  ASSERT_TRUE(publisher.waitForOutput("published 2 files", 15000)) << publisher.output();
  EXPECT_NE(publisher.output().find("(high)"), std::string::npos) << publisher.output();

  // The index is filled once the server has read the offer: wait for it, bounded.
  Result found;
  // Up to 50 tries with 100 ms between them, so the pauses add about 5 seconds at most to the runs
  // themselves.
  for (int i = 0; i < 50; ++i) {
    found = run(args({"search", "abba"}));
    if (found.output.find("total: 1 records") != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_EQ(found.status, 0) << found.output;
  EXPECT_NE(found.output.find("000102030405060708090a0b0c0d0e0f 127.0.0.1:"), std::string::npos)
      << found.output;
  EXPECT_NE(found.output.find("Name=Abba - Gold.mp3  Size=4000000  Type=Audio  Format=mp3"),
            std::string::npos)
      << found.output;

  // Three conditions at once: the type matches although the case differs from the published Video,
  // the size is above the bound, and names with abba are excluded.
  Result video = run(args({"search", "@Type=video size>1000000 !abba"}));
  EXPECT_NE(video.output.find("holiday video.avi"), std::string::npos) << video.output;
  EXPECT_NE(video.output.find("total: 1 records"), std::string::npos) << video.output;
  // The smaller file has 4000000 bytes, so nothing is below this bound.
  Result none = run(args({"search", "size<1000"}));
  EXPECT_NE(none.output.find("total: 0 records"), std::string::npos) << none.output;

  Result sources = run(args({"sources", "101112131415161718191a1b1c1d1e1f"}));
  EXPECT_NE(sources.output.find("sources of 101112131415161718191a1b1c1d1e1f: 1\n  127.0.0.1:"),
            std::string::npos)
      << sources.output;
  // A file without sources is a valid answer, not a failure, so the status stays 0.
  Result noSources = run(args({"sources", "ffffffffffffffffffffffffffffffff"}));
  EXPECT_EQ(noSources.status, 0);
  EXPECT_NE(noSources.output.find("no sources for"), std::string::npos) << noSources.output;

  Result users = run(args({"users", "@Name=alice"}));
  EXPECT_NE(users.output.find("users: 1 records"), std::string::npos) << users.output;
  Result status = run(args({"status"}));
  EXPECT_EQ(status.status, 0) << status.output;
  // The number of users is left open, because connections of earlier runs may not have been
  // dropped yet.
  EXPECT_NE(status.output.find(" users, 2 files"), std::string::npos) << status.output;

  // The files leave with the publisher's connection.
  publisher.stop();
  Result gone;
  // The server has to notice the closed connection before it drops the files, so this is polled
  // like the search above.
  for (int i = 0; i < 50; ++i) {
    gone = run(args({"search", "abba"}));
    if (gone.output.find("total: 0 records") != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_NE(gone.output.find("total: 0 records"), std::string::npos) << gone.output;
}

TEST_F(ClientAgainstServer, SearchPagesThroughEveryResult) {
  // 450 files do not fit on one page of results; a search for all of them takes three.
  ClientRun publisher(
      args({"--listen", "publish", "--generate", "450", "--prefix", "track", "--hold", "60"}));
  ASSERT_TRUE(publisher.waitForOutput("published 450 files", 15000)) << publisher.output();
  Result all;
  for (int i = 0; i < 50; ++i) {
    // --all keeps asking until the last page, so the total covers the whole set and nothing may be
    // left pending.
    all = run(args({"search", "--all", "track"}));
    if (all.output.find("total: 450 records") != std::string::npos) break;
    ::usleep(100000);
  }
  EXPECT_NE(all.output.find("total: 450 records"), std::string::npos) << all.output.substr(0, 400);
  EXPECT_EQ(all.output.find("more results pending"), std::string::npos);
  // Without --all the client stops after the first page and says that there is more.
  Result first = run(args({"search", "track"}));
  EXPECT_NE(first.output.find("more results pending"), std::string::npos) << first.output.substr(0, 400);
}

// ---- files of 4 GiB and more ---------------------------------------------------

const char kLargeList[] =
    "000102030405060708090a0b0c0d0e0f\tfilm wide.mkv\t5368709120\tVideo\tmkv\n"
    "101112131415161718191a1b1c1d1e1f\tfilm small.txt\t1000\n";

// Searches until the total comes (the index is filled once the server read the offer).
Result searchUntil(const std::vector<std::string>& args, const std::string& total) {
  Result found;
  for (int i = 0; i < 50; ++i) {
    found = run(args);
    if (found.output.find(total) != std::string::npos) break;
    ::usleep(100000);
  }
  // After the last try the result is returned even without the total, so the caller's check fails
  // with the real output in its message.
  return found;
}

TEST(ClientLargeFiles, AFiveGiBFileIsPublishedAndFoundWholeAndBySize) {
  ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
      << "build the ombrix-client target: " << clientBinary();
  ServerProcess server;
  // A server of its own, because the fixture's settings do not turn large files on.
  server.writeSettings("console=false\nthisIP=127.0.0.1\nlargeFiles=true\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  server.dir().write("list.txt", kLargeList);
  auto args = [&](std::vector<std::string> command) {
    std::vector<std::string> all{"--port", std::to_string(server.port()), "--timeout", "5000"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  };
  ClientRun publisher(args({"--listen", "publish", "--hold", "60", server.dir().path("list.txt")}));
  ASSERT_TRUE(publisher.waitForOutput("published 2 files", 15000)) << publisher.output();
  // The file of 5 GiB must be among the two published, not dropped with a notice.
  EXPECT_EQ(publisher.output().find("left out"), std::string::npos) << publisher.output();

  Result all = searchUntil(args({"search", "film"}), "total: 2 records");
  EXPECT_EQ(all.status, 0) << all.output;
  // 5368709120 is 5 * 2^30 and needs more than 32 bits; cut to 32 it would read 1073741824.
  EXPECT_NE(all.output.find("Name=film wide.mkv  Size=5368709120  Type=Video  Format=mkv"), std::string::npos)
      << all.output;
  // 64-bit operands, both ways.
  Result above = run(args({"search", "film size>4294967296"}));
  EXPECT_NE(above.output.find("total: 1 records"), std::string::npos) << above.output;
  EXPECT_NE(above.output.find("film wide.mkv"), std::string::npos) << above.output;
  // The same slip would turn this into \"size<0\", which finds nothing.
  Result below = run(args({"search", "film size<4294967296"}));
  EXPECT_NE(below.output.find("total: 1 records"), std::string::npos) << below.output;
  EXPECT_NE(below.output.find("film small.txt"), std::string::npos) << below.output;
  // The server's UDP status answer is the long one with large files on.
  Result status = run(args({"status"}));
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find(" users, 2 files"), std::string::npos) << status.output;
}

TEST_F(ClientAgainstServer, PublishLeavesOutLargeFilesTheServerDoesNotTakeSayingSo) {
  server_.dir().write("list.txt", kLargeList);
  ClientRun publisher(args({"--listen", "publish", "--hold", "60", server_.dir().path("list.txt")}));
  // The small file is still published: a file the server does not take is skipped and does not
  // stop the rest.
  ASSERT_TRUE(publisher.waitForOutput("published 1 files", 15000)) << publisher.output();
  // Both lines are matched as one text, so the notice has to stand directly before the count.
  EXPECT_NE(publisher.output().find("left out 1 file of 4 GiB or more: the server does not take large files\n"
                                    "published 1 files\n"),
            std::string::npos)
      << publisher.output();
  // The total of 1 shows that the large file was not offered under a shortened size either.
  Result found = searchUntil(args({"search", "film"}), "total: 1 records");
  EXPECT_NE(found.output.find("total: 1 records"), std::string::npos) << found.output;
  EXPECT_NE(found.output.find("film small.txt"), std::string::npos) << found.output;
}

// The output without the lines only --compress prints.
std::string withoutCompressionLines(const std::string& output) {
  std::string kept, line;
  for (char c : output) {
    // The newline is kept as part of its line, so the lines that stay are joined again byte for
    // byte.
    line += c;
    if (c != '\n') continue;
    if (line.rfind("compression: ", 0) != 0 && line.rfind("wire: ", 0) != 0) kept += line;
    line.clear();
  }
  // Text after the last newline is still in line and is kept unfiltered.
  return kept + line;
}

TEST(ClientCompression, CompressedPublishAndSearchGiveWhatPlainOnesGive) {
  ServerProcess server;
  // Compression is a setting of the server as well; the client's --compress alone does not turn it
  // on.
  server.writeSettings("console=false\ncompression=true\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  auto args = [&](std::vector<std::string> command) {
    std::vector<std::string> all{"--port", std::to_string(server.port()), "--timeout", "5000"};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  };
  ClientRun publisher(
      args({"--listen", "--compress", "publish", "--generate", "450", "--prefix", "track", "--hold", "60"}));
  ASSERT_TRUE(publisher.waitForOutput("published 450 files", 15000)) << publisher.output();
  EXPECT_NE(publisher.output().find("compression: on"), std::string::npos) << publisher.output();
  Result plain;
  for (int i = 0; i < 50; ++i) {
    // This plain search serves twice: it waits for the index to fill and is the text the
    // compressed run is compared with.
    plain = run(args({"search", "--all", "track"}));
    if (plain.output.find("total: 450 records") != std::string::npos) break;
    ::usleep(100000);
  }
  ASSERT_NE(plain.output.find("total: 450 records"), std::string::npos) << plain.output.substr(0, 400);
  Result packed = run(args({"--compress", "search", "--all", "track"}));
  EXPECT_EQ(packed.status, 0);
  EXPECT_NE(packed.output.find("compression: on"), std::string::npos);
  EXPECT_NE(packed.output.find(" (3 frames compressed)"), std::string::npos)
      << "three pages, each compressed";
  // Apart from the filtered lines the outputs must be equal, order of results included. The
  // publisher has to hold its connection through both searches for that.
  EXPECT_EQ(withoutCompressionLines(packed.output), plain.output);
}

TEST_F(ClientAgainstServer, CompressSaysWhenTheServerDoesNotOfferIt) {
  // The fixture's server does not offer compression: the login goes on uncompressed and succeeds.
  Result login = run(args({"--compress", "login"}));
  EXPECT_EQ(login.status, 0);
  EXPECT_NE(login.output.find("compression: off (the server does not offer it)"), std::string::npos)
      << login.output;
}

TEST_F(ClientAgainstServer, RoomsChatAndTheServerList) {
  Result rooms = run(args({"rooms"}));
  EXPECT_EQ(rooms.status, 0) << rooms.output;
  // The first configured room has id 2 and the second 3; the chat runs below name the room by that
  // id.
  EXPECT_NE(rooms.output.find("rooms: 2\n  2 main (0 members)\n  3 music (0 members)"), std::string::npos)
      << rooms.output;

  ClientRun listener(args({"--nick", "bob", "chat", "--hold", "30", "2"}));
  // Bob is the first in the room, and the list shows who was there before, so it is empty. Waiting
  // for it makes sure he has joined before carol does.
  ASSERT_TRUE(listener.waitForOutput("members: 0 records", 10000)) << listener.output();
  // Her short hold keeps her in the room for the echo; then she leaves, which the listener is
  // expected to see.
  Result said = run(args({"--nick", "carol", "chat", "--hold", "1", "2", "hello", "room"}));
  EXPECT_EQ(said.status, 0) << said.output;
  EXPECT_NE(said.output.find("Name=bob"), std::string::npos) << said.output;      // the member before us
  EXPECT_NE(said.output.find(": hello room"), std::string::npos) << said.output;  // echoed to the sender
  EXPECT_TRUE(listener.waitForOutput(": hello room", 10000)) << listener.output();
  EXPECT_TRUE(listener.waitForOutput("left: ", 10000)) << listener.output();
  // There is no room 9, and that is reported as a failure, not as bad use.
  EXPECT_EQ(run(args({"chat", "--hold", "0", "9"})).status, 1);

  Result servers = run(args({"servers"}));
  EXPECT_EQ(servers.status, 0) << servers.output;
  EXPECT_NE(servers.output.find("server: "), std::string::npos) << servers.output;
  EXPECT_NE(servers.output.find("127.0.0.1:" + std::to_string(server_.port()) + "  Name=TestServer"),
            std::string::npos)
      << servers.output;

  // No client has this id, so the server answers that the callback failed.
  Result callback = run(args({"callback", "12345"}));
  EXPECT_EQ(callback.status, 1);
  EXPECT_NE(callback.output.find("callback failed: 12345"), std::string::npos) << callback.output;
}

TEST_F(ClientAgainstServer, PingSaysWhetherTheServerAnswers) {
  Result up = run(args({"ping"}));
  EXPECT_EQ(up.status, 0) << up.output;
  EXPECT_NE(up.output.find("accepting connections"), std::string::npos) << up.output;
  // For ping, bad arguments give 3, because its 1 and 2 are answers about the server: rejecting,
  // and no answer.
  EXPECT_EQ(run(args({"ping", "extra"})).status, 3);
  EXPECT_EQ(run(args({"ping", "--colour"})).status, 3);
  // With the server gone the port no longer answers, which is the last of the states ping tells
  // apart.
  server_.kill();
  Result down = run(args({"ping"}));
  EXPECT_EQ(down.status, 2) << down.output;
  EXPECT_NE(down.output.find("no answer"), std::string::npos) << down.output;
}

TEST(ClientPing, AFullServerIsRejecting) {
  ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
      << "build the ombrix-client target: " << clientBinary();
  ServerProcess server;
  // One place in all: while the holder has it, the next connection finds the server full.
  server.writeSettings("console=false\nthisIP=127.0.0.1\nmaxClients=1\nroom[0]=main\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  const std::string port = std::to_string(server.port());
  // The one place may still be held by the listening probe until the server sees it close.
  std::unique_ptr<ClientRun> holder;
  for (int i = 0; i < 50; ++i) {
    holder = std::make_unique<ClientRun>(
        std::vector<std::string>{"--port", port, "--timeout", "5000", "chat", "--hold", "30", "2"});
    if (holder->waitForOutput("members: 0 records", 5000)) break;
    // Kills the client that did not get in, so that it does not compete with the next try. It also
    // leaves holder empty after a failed last try, which the assertion below catches.
    holder.reset();
    ::usleep(100000);
  }
  ASSERT_TRUE(holder);
  // ping gets its own status for this: the server is running, but has no room.
  Result full = run({"--port", port, "--timeout", "5000", "ping"});
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("rejecting connections"), std::string::npos) << full.output;
}

// ---- --json --------------------------------------------------------------------

// The output as one JSON document; an empty object when it is none (said by the test).
JsonValue document(const Result& result) {
  JsonValue value;
  std::string error;
  // Standard error is captured along with standard output, so a stray message next to the document
  // fails here too.
  EXPECT_TRUE(readJson(result.output, value, error)) << error << "\n" << result.output;
  EXPECT_TRUE(!result.output.empty() && result.output.back() == '\n') << "one line";
  return value;
}

TEST_F(ClientAgainstServer, JsonOutputIsOneDocumentAStrictReaderTakes) {
  // The name holds a quote and a backslash, which JSON has to escape, and a letter of two UTF-8
  // bytes. The dot after \\xA9 also ends that escape, which would swallow a following hex digit.
  const std::string name = "Ab\"ba\\ Gold caf\xC3\xA9.mp3";
  server_.dir().write("list.txt", "000102030405060708090a0b0c0d0e0f\t" + name + "\t4000000\tAudio\tmp3\n");
  ClientRun publisher(
      args({"--listen", "--nick", "alice", "publish", "--hold", "60", server_.dir().path("list.txt")}));
  ASSERT_TRUE(publisher.waitForOutput("published 1 files", 15000)) << publisher.output();
  // Waits for the index with the plain output first, so that the JSON search below runs once and
  // finds the file.
  ASSERT_NE(searchUntil(args({"search", "gold"}), "total: 1 records").output.find("total: 1 records"),
            std::string::npos);

  JsonValue search = document(run(args({"search", "--json", "gold"})));
  // Asserted, not just expected, because the first item is read next.
  ASSERT_EQ(search["results"].items.size(), 1u);
  const JsonValue& file = search["results"].items[0];
  EXPECT_EQ(file["hash"].text, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(file["idText"].text, "127.0.0.1");
  EXPECT_TRUE(file["port"].isNumber());
  EXPECT_EQ(file["tags"]["Name"].text, name);
  // Numbers are compared by their digits as written in the document.
  EXPECT_EQ(file["tags"]["Size"].numberText, "4000000");
  EXPECT_EQ(file["tags"]["Type"].text, "Audio");
  EXPECT_EQ(search["total"].numberText, "1");
  EXPECT_EQ(search["more"].kind, JsonValue::Kind::kBoolean);
  EXPECT_FALSE(search["more"].boolean);
  EXPECT_EQ(search.find("wire"), nullptr) << "only with --compress";
  // A search without hits still gives a whole document, with an empty list and a total of 0.
  JsonValue none = document(run(args({"--json", "search", "nobody-has-this"})));
  EXPECT_TRUE(none["results"].items.empty());
  EXPECT_EQ(none["total"].numberText, "0");

  JsonValue rooms = document(run(args({"rooms", "--json"})));
  ASSERT_EQ(rooms["rooms"].items.size(), 2u);
  EXPECT_EQ(rooms["rooms"].items[0]["id"].numberText, "2");
  EXPECT_EQ(rooms["rooms"].items[0]["name"].text, "main");
  EXPECT_EQ(rooms["rooms"].items[1]["name"].text, "music");
  EXPECT_TRUE(rooms["rooms"].items[1]["members"].isNumber());

  JsonValue servers = document(run(args({"servers", "--json"})));
  // The kind is checked and not the length, so an empty list of other servers passes as long as it
  // is an array.
  EXPECT_EQ(servers["servers"].kind, JsonValue::Kind::kArray);
  EXPECT_EQ(servers["server"]["tags"]["Name"].text, "TestServer");
  EXPECT_EQ(servers["server"]["port"].numberText, std::to_string(server_.port()));

  JsonValue users = document(run(args({"users", "--json", "@Name=alice"})));
  ASSERT_EQ(users["users"].items.size(), 1u);
  EXPECT_EQ(users["users"].items[0]["tags"]["Name"].text, "alice");
  EXPECT_EQ(users["users"].items[0]["idText"].text, "127.0.0.1");

  // The two output forms exclude each other, and asking for both is bad use.
  Result both = run(args({"search", "--json", "--bytes", "gold"}));
  EXPECT_EQ(both.status, 2) << both.output;
}

// ---- the metrics endpoint ------------------------------------------------------

TEST(ClientStats, PrintsTheMetricsAsKeyValueLines) {
  ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
      << "build the ombrix-client target: " << clientBinary();
  ServerProcess server;
  // The server's own two ports are passed in to be left out, as it listens on all three.
  const int metricsPort = pickFreeTcpPort({server.port(), server.adminPort()});
  const std::string metrics = std::to_string(metricsPort);
  server.writeSettings("console=false\nthisIP=127.0.0.1\nmetricsPort=" + metrics + "\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitListening(server.port()));
  ASSERT_TRUE(server.waitListening(metricsPort));

  Result first = run({"stats", "--metrics-port", metrics});
  EXPECT_EQ(first.status, 0) << first.output;
  // Waiting for the ports opened connections but logged nobody in, so the counter still stands at
  // 0.
  EXPECT_NE(first.output.find("\nombrix_logins_total: 0\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("\nombrix_search_duration_seconds_bucket{le=\"+Inf\"}: 0\n"),
            std::string::npos);
  EXPECT_EQ(first.output.find('#'), std::string::npos) << "no comments";
  // Every line is "key: value", the key as the text has it (labels kept).
  std::istringstream lines(first.output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Searched from the end, so that a colon inside a label's value is not taken for the
    // separator.
    const size_t colon = line.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_EQ(line.rfind("ombrix_", 0), 0u) << line;
    // Nothing follows the value; a space here would mean that more than the value was printed.
    EXPECT_EQ(line.find(' ', colon + 2), std::string::npos) << line;
  }
  // A loose lower bound, so that adding a metric does not break the test.
  EXPECT_GT(count, 20);

  // A login and a search move the counters the client shows.
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(run({"--port", port, "login"}).status, 0);
  // A search logs in first. Together with the login above this makes two logins but one search,
  // which is what the counters below must show.
  EXPECT_EQ(run({"--port", port, "search", "abba"}).status, 0);
  Result second = run({"--metrics-port", metrics, "stats"});  // the option before the command
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("ombrix_logins_total: 2\n"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("ombrix_requests_total{opcode=\"0x01\"}: 2\n"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("ombrix_requests_total{opcode=\"0x16\"}: 1\n"), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("ombrix_search_duration_seconds_count: 1\n"), std::string::npos)
      << second.output;

  // The connection options too, and the same samples as one JSON document.
  JsonValue json =
      document(run({"--port", port, "stats", "--json", "--host", "127.0.0.1", "--metrics-port", metrics}));
  // These point into json, so it has to outlive them.
  const JsonValue* logins = nullptr;
  const JsonValue* searches = nullptr;
  const JsonValue* inf = nullptr;
  // Samples are picked by name and label, so their order in the document does not matter.
  for (const JsonValue& sample : json["samples"].items) {
    const std::string& name = sample["name"].text;
    if (name == "ombrix_logins_total") logins = &sample;
    if (name == "ombrix_requests_total" && sample["labels"]["opcode"].text == "0x16") searches = &sample;
    if (name == "ombrix_search_duration_seconds_bucket" && sample["labels"]["le"].text == "+Inf")
      inf = &sample;
  }
  // Stops here if one is missing, as all three are dereferenced below.
  ASSERT_TRUE(logins && searches && inf) << json["samples"].items.size() << " samples";
  EXPECT_EQ((*logins)["value"].numberText, "2");
  EXPECT_TRUE((*logins)["labels"].members.empty());
  EXPECT_EQ((*searches)["value"].numberText, "1");
  // The +Inf bucket has no upper limit and so counts the one search, however long it took.
  EXPECT_EQ((*inf)["value"].numberText, "1");

  // Exit status: 2 for bad arguments, 1 when no metrics come.
  Result none = run({"stats"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("--metrics-port"), std::string::npos) << none.output;
  EXPECT_EQ(run({"stats", "--metrics-port", metrics, "extra"}).status, 2);
  EXPECT_EQ(run({"stats", "--metrics-port", "0"}).status, 2);
  // A port that was just found free, so nothing is expected to accept the connection.
  Result closed = run({"stats", "--metrics-port",
                       std::to_string(pickFreeTcpPort({server.port(), server.adminPort(), metricsPort}))});
  EXPECT_EQ(closed.status, 1) << closed.output;
  EXPECT_NE(closed.output.find("cannot connect to 127.0.0.1:"), std::string::npos) << closed.output;
  // The client port speaks no HTTP: the server drops (or resets) the connection unanswered.
  Result wrong = run({"stats", "--timeout", "3000", "--metrics-port", port});
  EXPECT_EQ(wrong.status, 1) << wrong.output;
  // How the connection ends can vary, so just the address is required in the message.
  EXPECT_NE(wrong.output.find("127.0.0.1:" + port), std::string::npos) << wrong.output;
  EXPECT_EQ(wrong.output.find("ombrix_"), std::string::npos) << wrong.output;
}

// ---- the admin port ------------------------------------------------------------

TEST_F(ClientAgainstServer, AdminRunsACommandAndNeverShowsThePassword) {
  // The good login comes first: after a failed one the server refuses further logins for a while,
  // even with the right password.
  Result good = run({"admin", "--admin-port", adminPort(), "--name", "boss", "g"}, kPassword);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output.rfind("Valid\n", 0), 0u) << good.output;
  EXPECT_NE(good.output.find("Users:"), std::string::npos) << good.output;
  EXPECT_EQ(good.output.find(kPassword), std::string::npos);

  Result wrong = run({"admin", "--admin-port", adminPort(), "--name", "boss", "g"}, "not-it");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("login refused"), std::string::npos) << wrong.output;

  // The child runs in a session without a terminal and cannot ask for the password, so it has to
  // fail and name the variable it looks for.
  Result noPassword = run({"admin", "--admin-port", adminPort(), "--name", "boss", "g"});
  EXPECT_EQ(noPassword.status, 1);
  EXPECT_NE(noPassword.output.find("OMBRIX_ADMIN_PASSWORD"), std::string::npos) << noPassword.output;

  EXPECT_EQ(run({"admin", "--admin-port", adminPort(), "g"}, kPassword).status, 2);  // no --name
}

TEST_F(ClientAgainstServer, AdminSessionPrintsTheAnswersInFlightBeforeItLeaves) {
  // Both lines are in the pipe at once, so the client can read .quit while the answer to g is
  // still on its way.
  Result session = run({"admin", "--admin-port", adminPort(), "--name", "boss"}, kPassword, "g\n.quit\n");
  EXPECT_EQ(session.status, 0) << session.output;
  EXPECT_NE(session.output.find("Users:"), std::string::npos) << session.output;
}

TEST_F(ClientAgainstServer, AdminShutdownStopsTheServer) {
  Result stop = run({"admin", "--admin-port", adminPort(), "--name", "boss", "--shutdown"}, kPassword);
  // The server going away is the expected outcome, so the client reports success.
  EXPECT_EQ(stop.status, 0) << stop.output;
  EXPECT_EQ(server_.waitExit(5000), 1);
}

TEST_F(ClientAgainstServer, AnAdminLoginRightAfterAFailedOneIsRefusedNamingTheWait) {
  // This failure starts the wait that the next login runs into.
  EXPECT_EQ(run({"admin", "--admin-port", adminPort(), "--name", "boss", "g"}, "not-it").status, 1);
  // The right password at once: refused unheard, and the server says it is the wait.
  Result soon = run({"admin", "--admin-port", adminPort(), "--name", "boss", "g"}, kPassword);
  // Status 4 sets a refusal that will pass apart from a wrong password, which gives 1.
  EXPECT_EQ(soon.status, 4) << soon.output;
  EXPECT_NE(soon.output.find("login refused for now"), std::string::npos) << soon.output;
}

// An admin door that answers the first login with one text (or nothing) and closes.
class FakeAdminDoor {
 public:
  explicit FakeAdminDoor(std::string text) : text_(std::move(text)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is left at zero, so the system picks a free one; getsockname reads it back below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is already listening: serve uses it at once, and a client that
    // connects before accept waits in the queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAdminDoor() {
    // Joined before the listener is closed, because serve still uses it. Without a client, serve
    // gives up after 10 seconds, so this does not hang.
    thread_.join();
    ::close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    // Returns without an answer when nobody connects in time.
    if (::poll(&p, 1, 10000) != 1) return;
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    timeval limit{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    uint8_t header[5];
    // The login is read in full before the door closes: closing a TCP socket with unread data can
    // reset the connection and cost the client the answer. MSG_WAITALL gathers a header that
    // arrives in pieces.
    if (::recv(peer, header, 5, MSG_WAITALL) == 5) {
      // The length comes from the low two bytes, low byte first: 0x34 and 0x01 make 308.
      std::vector<uint8_t> body(header[1] | header[2] << 8);
      ::recv(peer, body.data(), body.size(), MSG_WAITALL);  // the login
      if (!text_.empty()) {
        // The body is one byte for the kind, two for the text's length and the text itself: \"Not
        // Valid\\n\" has 10 characters, so the frame's length is 13.
        const uint32_t length = static_cast<uint32_t>(3 + text_.size());
        // Given as single characters, because a plain string literal would end at the first zero
        // byte.
        std::string frame = {
            '\xE3', static_cast<char>(length),       static_cast<char>(length >> 8),      0, 0,
            '\x38', static_cast<char>(text_.size()), static_cast<char>(text_.size() >> 8)};
        frame += text_;
        (void)::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
    }
    ::close(peer);
  }

  std::string text_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ClientAdminRefusal, TheServersReasonIsShownAndTooSoonHasItsOwnStatus) {
  ASSERT_EQ(::access(clientBinary().c_str(), X_OK), 0)
      << "build the ombrix-client target: " << clientBinary();
  struct Case {
    const char* text;  // what the door says before closing
    int status;
    const char* says;
  };
  // The newline at the end of the server's text must be gone in the message. Where a case ends in
  // an open bracket, the hint after it is left open.
  const Case cases[] = {
      {"", 1, "login refused: the server closed the connection ("},
      {"Not Valid: too soon after a failed login, try again in 3 s\n", 4,
       "login refused for now: Not Valid: too soon after a failed login, try again in 3 s (try again after a "
       "while)"},
      {"Not Valid\n", 1, "login refused: Not Valid ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A door serves one login, so each case opens its own.
    FakeAdminDoor door(c.text);
    Result result = run({"admin", "--admin-port", door.port(), "--name", "boss", "g"}, kPassword);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
    // Tested at the start of the output, since a refusal may hold the word Valid further on, as in
    // \"Not Valid\".
    EXPECT_NE(result.output.rfind("Valid\n", 0), 0u) << "not taken for a login";
  }
}

}  // namespace
