/*
 * Checks what the output channels and the console stream write, byte for byte, by capturing
 * standard output and standard error and reading back the "log" file. LogChannel opens that file
 * relative to the working directory, so its tests change into a fresh directory before building a
 * channel. Its switches and time stamps are static settings, which have to be put back or they
 * would carry over into the next test. The remaining tests cover the plain console channel, the
 * choice of the current channel and the console file object.
 */
#include "server/core/output_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "server/core/console_channel.h"
#include "server/core/console_file.h"
#include "server/core/log_channel.h"
#include "server/core/server_metrics.h"

namespace {

// A missing file gives the same empty string as an empty one, so a test that needs to tell them
// apart asks fileExists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool fileExists(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0;
}

// Runs each test in a fresh directory, so that the channel's "log" is its own.
class LogChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    // A writable array, as mkdtemp puts the name it made in place of the X characters.
    char pattern[] = "/tmp/ombrix_channel_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    ASSERT_EQ(chdir(directory_.c_str()), 0);
    LogChannel::setSwitches(true, true);
  }
  void TearDown() override {
    LogChannel::setSwitches(true, true);
    // Leaves the directory before deleting it. The log has to go first because rmdir takes only an
    // empty directory.
    ASSERT_EQ(chdir(previous_), 0);
    std::remove((directory_ + "/log").c_str());
    rmdir(directory_.c_str());
  }

  std::string log() { return readFile(directory_ + "/log"); }

  // Output of f on standard output.
  template <typename F>
  std::string stdoutOf(F f) {
    // Text still buffered from before must go out now, or it would land in the capture; the flush
    // after f() brings its own text in before the capture ends.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string directory_;
  char previous_[4096];
};

TEST_F(LogChannelTest, LinesGetALineEndInBothPlaces) {
  LogChannel channel;
  const std::string out = stdoutOf([&] {
    channel.printLine("Using IP: %s\n", "127.0.0.1");
    channel.printMessage("ERROR: %s::%s()\n", "Meta", "fromDisk");
  });
  // printLine adds a line end even to text that has one, hence the blank line; printMessage adds
  // none.
  const std::string expected = "Using IP: 127.0.0.1\n\nERROR: Meta::fromDisk()\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(log(), expected);  // flushed after every write
}

TEST_F(LogChannelTest, TheLogIsPrivateAndItsLinesMayCarryTheirTime) {
  // umask can be read only by setting it, so it is set to 0 and put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  {
    LogChannel channel;
    struct stat info {};
    ASSERT_EQ(stat((directory_ + "/log").c_str(), &info), 0);
    // The process mask still applies: 022 leaves 0640, and 077 leaves 0600.
    EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask) << "clients' addresses are in it";
    LogChannel::setTimestamps(true);
    stdoutOf([&] {
      channel.printLine("first");
      // The stamp belongs to the line, not to the call: this one call gives two stamped lines,
      // while the next two calls share one, as "part " leaves its line open.
      channel.printMessage("two\nlines\n");
      channel.printMessage("part ");
      channel.printMessage("of one\n");
    });
    // Static like the switches, but TearDown does not reset it, so it is switched off here.
    LogChannel::setTimestamps(false);
  }
  const std::string text = log();
  // Every line starts with "YYYY-MM-DDTHH:MM:SSZ " and keeps its text after it.
  std::vector<std::string> lines;
  // Takes the text up to each line end; anything after the last one would be dropped.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  const std::vector<std::string> texts = {"first", "two", "lines", "part of one"};
  ASSERT_EQ(lines.size(), texts.size()) << text;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The stamp takes 21 characters: ten for the date, T at 10, eight for the time, Z at 19 and a
    // blank at 20. The text starts at 21.
    ASSERT_GE(lines[i].size(), 21u) << lines[i];
    EXPECT_EQ(lines[i][4], '-');
    EXPECT_EQ(lines[i][10], 'T');
    EXPECT_EQ(lines[i].substr(19, 2), "Z ");
    EXPECT_EQ(lines[i].substr(21), texts[i]);
  }
}

TEST_F(LogChannelTest, FormattedTextIsCut) {
  LogChannel channel;
  const std::string longText(300, 'q');
  const std::string out = stdoutOf([&] {
    channel.printMessage("%s", longText.c_str());
    channel.printLine("%s", longText.c_str());
    channel.printRaw("%s%s", longText.c_str(), longText.c_str());
  });
  // printMessage and printLine keep 255 characters, printRaw 511 of the 600 given. The line end is
  // added after the cut, so a long line still ends properly.
  const std::string expected = std::string(255, 'q') + std::string(255, 'q') + "\n" + std::string(511, 'q');
  EXPECT_EQ(out, expected);
  EXPECT_EQ(log(), expected);
}

TEST_F(LogChannelTest, TextIsNeverUsedAgainAsAFormat) {
  LogChannel channel;
  // If the finished text went through a printf-style call again, %s and %n would take arguments
  // that are not there, and %n would write to memory.
  const char* name = "%s%n%x %d";
  const std::string out = stdoutOf([&] {
    channel.printLine("%s", name);
    channel.printMessage("<%s>", name);
    channel.printRaw("[%s]", name);
  });
  const std::string expected = "%s%n%x %d\n<%s%n%x %d>[%s%n%x %d]";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(log(), expected);
}

TEST_F(LogChannelTest, VerboseOnlyWhenSet) {
  LogChannel channel;
  const std::string quiet = stdoutOf([&] { channel.printVerbose("trace %d\n", 1); });
  EXPECT_EQ(quiet, "");
  EXPECT_EQ(log(), "");
  channel.setVerbose(true);
  const std::string loud = stdoutOf([&] { channel.printVerbose("trace %d\n", 2); });
  EXPECT_EQ(loud, "trace 2\n");
  EXPECT_EQ(log(), "trace 2\n");
}

TEST_F(LogChannelTest, SwitchesAreReadAtEveryCall) {
  LogChannel channel;
  LogChannel::setSwitches(false, false);
  EXPECT_TRUE(fileExists("log"));  // made at construction whatever the switches say
  std::string out = stdoutOf([&] {
    channel.printLine("hidden");
    channel.printMessage("hidden");
    channel.printRaw("hidden");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(log(), "");

  // The first switch is for the file and the second for the console.
  LogChannel::setSwitches(true, false);
  out = stdoutOf([&] { channel.printMessage("file only\n"); });
  EXPECT_EQ(out, "");
  LogChannel::setSwitches(false, true);
  out = stdoutOf([&] { channel.printMessage("console only\n"); });
  EXPECT_EQ(out, "console only\n");
  EXPECT_EQ(log(), "file only\n");
}

TEST_F(LogChannelTest, AppendsToAnExistingLog) {
  {
    std::ofstream earlier("log");
    earlier << "before\n";
  }
  LogChannel channel;
  stdoutOf([&] { channel.printLine("after"); });
  EXPECT_EQ(log(), "before\nafter\n");
}

TEST_F(LogChannelTest, WithoutTheFileOnlyTheConsoleIsWritten) {
  if (geteuid() == 0) GTEST_SKIP() << "a read-only directory does not stop root";
  // Without write permission on the directory the log cannot be created. The permission is needed
  // again right after the channel is built, so that TearDown can clean up.
  ASSERT_EQ(chmod(directory_.c_str(), 0500), 0);
  LogChannel channel;
  chmod(directory_.c_str(), 0700);
  EXPECT_FALSE(channel.hasFile());
  EXPECT_EQ(stdoutOf([&] { channel.printLine("still shown"); }), "still shown\n");
}

// A log file that cannot take what is written (a full disk): every failed write is
// counted, the first is said on standard error, and the server goes on printing.
TEST_F(LogChannelTest, AFullDiskIsSaidOnceAndCounted) {
  // /dev/full opens normally but fails each write with "no space left", so the channel has its
  // file and loses what it writes.
  ASSERT_EQ(symlink("/dev/full", (directory_ + "/log").c_str()), 0);
  LogChannel channel;
  ASSERT_TRUE(channel.hasFile());
  LogChannel::setSwitches(true, false);
  // The counter may already hold failures from elsewhere in the process, so the difference is
  // compared.
  const uint64_t before = serverMetrics()->logWriteFailures();
  ::testing::internal::CaptureStderr();
  channel.printLine("one");
  channel.printLine("two");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(serverMetrics()->logWriteFailures() - before, 2u);
  EXPECT_EQ(said, "ombrix: cannot write the log file: No space left on device\n");
}

TEST(ConsoleChannel, PrintsOnStandardOutput) {
  ConsoleChannel channel;
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  channel.printLine("a%s", "%d");
  channel.printMessage("b");
  channel.printVerbose("hidden");
  channel.setVerbose(true);
  channel.printVerbose("c");
  // Cut to 255 characters here, where LogChannel's printRaw keeps 511.
  channel.printRaw("%s", std::string(300, 'r').c_str());
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "a%d\nbc" + std::string(255, 'r'));
}

TEST(CurrentChannel, StandInUntilSetThenTheSetOne) {
  // Relies on no channel being set when the test starts.
  OutputChannel* standIn = currentChannel();
  ASSERT_NE(standIn, nullptr);
  EXPECT_NE(dynamic_cast<ConsoleChannel*>(standIn), nullptr);
  ConsoleChannel mine;
  setCurrentChannel(&mine);
  EXPECT_EQ(currentChannel(), &mine);
  setCurrentChannel(nullptr);
  EXPECT_EQ(currentChannel(), standIn);
}

TEST(ConsoleFile, WritesGoToStdoutOrStderr) {
  i4_console_file& console = consoleStream();
  console.toConsole = true;
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(console.write("to the console\n", 15), 15u);
  const std::string big(2000, 'b');
  // A longer block must go out whole and in order after the first one, with its full length
  // returned.
  EXPECT_EQ(console.write(big.data(), 2000), 2000u);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to the console\n" + big);

  console.toConsole = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(console.write("debug\n", 6), 6u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "debug\n");
  console.toConsole = true;
  // The stream has no position and no size, so these give 0 even after the writes above.
  EXPECT_EQ(console.seek(10), 0u);
  EXPECT_EQ(console.size(), 0u);
  EXPECT_EQ(console.tell(), 0u);
}

}  // namespace
