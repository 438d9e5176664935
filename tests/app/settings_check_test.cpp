// The settings check: each kind of bad settings file gives its line (file and line
// number, what is wrong), and a clean file none.
#include "server/app/settings_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// One settings file and what the checker must say of it. Just the endings are held, because each
// problem starts with a path inside the test's own temporary directory.
struct BadFile {
  const char* name;
  // A std::string and not a char pointer, because BinaryJunk holds zero bytes; that case is built
  // with an explicit length so that they do not end it.
  std::string contents;
  std::vector<std::string> said;  // the problems' endings, in order
};

// gtest finds this by argument-dependent lookup and shows the case's name in its reports instead
// of the object's raw bytes.
void PrintTo(const BadFile& file, std::ostream* out) { *out << file.name; }

class SettingsCheckTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(SettingsCheckTest, SaysEveryProblemWithItsLine) {
  TempDir dir;
  const std::string path = dir.write("ombrix.ini", GetParam().contents);
  const std::vector<std::string> problems = checkSettingsFile(path.c_str());
  // A mismatch has to end the test here: the loop takes its count from problems and would index
  // past the end of said.
  ASSERT_EQ(problems.size(), GetParam().said.size()) << (problems.empty() ? "" : problems[0]);
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].rfind(path, 0), 0u) << problems[i];  // the file named first
    const std::string& ending = GetParam().said[i];
    // Keeps the subtraction below from wrapping: for a problem shorter than its ending, substr
    // would get a huge start and throw.
    ASSERT_GE(problems[i].size(), ending.size()) << problems[i];
    EXPECT_EQ(problems[i].substr(problems[i].size() - ending.size()), ending) << problems[i];
  }
}

const char* const kOtherSection =
    ": not a section of the server (only [server] is read); what follows is ignored";

INSTANTIATE_TEST_SUITE_P(
    BadSettings, SettingsCheckTest,
    ::testing::Values(
        BadFile{"Clean", "; a comment\n[server]\n# another\nport=5000\nadminPort=5002\nlistenRetry=0\n", {}},
        BadFile{"NoSectionLine",
                "adminName=admin\nadminPass=secret\n",
                {"line 1: adminName=admin: outside [server]; ignored",
                 "line 2: adminPass=secret: outside [server]; ignored"}},
        BadFile{"MisspeltSection", "[serve]\nport=5000\n", {std::string("line 1: [serve]") + kOtherSection}},
        BadFile{"SecondServerSection",
                "[server]\nport=5000\n[other]\nx=1\n[server]\nadminPort=5002\n",
                {std::string("line 3: [other]") + kOtherSection,
                 "line 5: [server]: given again; only the first [server] section is read"}},
        BadFile{"BinaryJunk",
                std::string("\x7f"
                            "ELF\x02\x01\x01\0\0\0\n[server]\n",
                            17),
                {"line 1: not a text file (a byte 0x7F)"}},
        BadFile{"ByteThatEndsTheReader",
                "[server]\nport=5000\nname=a\xff"
                "b\n",
                {"line 3: not a text file (a byte 0xFF)"}},
        BadFile{"PortOfTheDefaultAdminDoor",
                "[server]\nport=4663\n",
                {"line 2: port=4663: the same port as adminPort (its default)"}},
        BadFile{"TwoDoorsOnePort",
                "[server]\nport=5000\nadminPort=5000\n",
                {"line 3: adminPort=5000: the same port as port (line 2)"}},
        BadFile{"MetricsOnTheClientPort",
                "[server]\nport=5000\nadminPort=5002\nmetricsPort=5000\n",
                {"line 4: metricsPort=5000: the same port as port (line 2)"}},
        BadFile{"OnePortOnTwoAddresses",
                "[server]\nport=5000\nadminPort=5002\nmetricsPort=5000\nlistenIP=127.0.0.2\n",
                {}},
        BadFile{
            "NewKeysChecked",
            "[server]\nlistenRetry=-1\nlistenIP=localhost\nadminListenIP=127.0.0.1\nmetricsListenIP=1.2.3\n",
            {"line 2: listenRetry=-1: out of range (0 to 3600)",
             "line 3: listenIP=localhost: not an IPv4 address",
             "line 5: metricsListenIP=1.2.3: not an IPv4 address"}}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return info.param.name; });

TEST(SettingsCheckFileTest, AFileThatCannotBeReadIsSaidWithTheSystemsReason) {
  TempDir dir;
  std::filesystem::create_directory(dir.path("folder.ini"));
  // Starts as true so that the check below proves the call wrote false; from there on each
  // expected value is the opposite of the one left before.
  bool missing = true;
  EXPECT_EQ(settingsFileUnreadable(dir.path("folder.ini").c_str(), missing), "Is a directory");
  EXPECT_FALSE(missing);
  // The same reason comes back as an ordinary problem, with the path but no line number, as no
  // line was read.
  EXPECT_EQ(checkSettingsFile(dir.path("folder.ini").c_str()),
            std::vector<std::string>{dir.path("folder.ini") + ": cannot be read: Is a directory"});

  EXPECT_EQ(settingsFileUnreadable(dir.path("absent.ini").c_str(), missing), "No such file or directory");
  EXPECT_TRUE(missing);

  const std::string locked = dir.write("locked.ini", "[server]\n");
  // Mode 0 takes away the owner's read permission too, so the file exists but cannot be opened by
  // an ordinary user.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  if (::geteuid() != 0) {  // root reads it all the same
    EXPECT_EQ(settingsFileUnreadable(locked.c_str(), missing), "Permission denied");
    EXPECT_FALSE(missing);
  }
  // An empty reason means the file can be read.
  EXPECT_EQ(settingsFileUnreadable(dir.write("fine.ini", "[server]\n").c_str(), missing), "");
}

TEST(SettingsCheckFileTest, ServerEntriesAreTheFirstOfEachKeyInTheFirstServerSection) {
  TempDir dir;
  const std::string path =
      dir.write("ombrix.ini", "top=1\n[server]\nport=5000\n;port=1\nport=6000\nname=x\n[server]\nname=y\n");
  // Traced through the file: top=1 stands before any section, ;port=1 is a comment, port=6000
  // repeats a key already taken, and name=y is in the second [server]. That leaves port=5000 and
  // name=x.
  const std::map<std::string, std::string> entries = readServerEntries(path.c_str());
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"port", "5000"}, {"name", "x"}}));
}

}  // namespace
