/*
 * Loads settings files through SettingsLoader and checks three results: the fields of
 * ServerSettings, the tags and address put in the Meta record, and the lines printed on the
 * channel. The tests that load go through the fixture's load(), which writes the text to a
 * temporary directory and runs the loader there. A wrong value is reported but still stored, so
 * the tests check the message and the field separately. Loaders stay alive after load() because
 * the log file belongs to them; the log test clears them itself before it reads the file back. The
 * dotted address parser is called directly.
 */
#include "server/app/settings_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "server/core/server_settings.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "support/recording_channel.h"
#include "support/temp_dir.h"

namespace {

class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  // verbose=TRUE in a settings file switches the current channel itself, so it is switched off
  // again after each test.
  void TearDown() override { currentChannel()->setVerbose(false); }

  // Loads a fresh settings object, and a record of its own, from a file with these
  // contents (none: no file). The loader lives as long as the test, as it owns ombrix.log.
  void load(ServerSettings& settings, const char* contents) {
    std::string name = contents ? dir_.write("ombrix.ini", contents) : dir_.path("absent.ini");
    // The loader opens ombrix.log relative to the working directory, so it has to run inside the
    // temporary one.
    ScopedWorkingDir inDir(dir_.path());
    Meta& record = *records_.emplace(&settings, std::make_unique<Meta>()).first->second;
    // Held by pointer, so a growing vector moves the pointers and leaves the loaders where they
    // are.
    loaders_.push_back(std::make_unique<SettingsLoader>(settings, record));
    loaders_.back()->loadFrom(name.c_str());
  }
  // Copies the texts out while holding the list's own lock, so callers can compare them without
  // it.
  static std::vector<std::string> welcome(ServerSettings& settings) {
    std::vector<std::string> lines;
    i4_lock guard(settings.welcomeLines_.lock());
    // The list ends at a node whose item is null, not at a null node, so the test is on n->item.
    for (PtrList::Node* n = settings.welcomeLines_.head(); n->item; n = n->next)
      lines.push_back(static_cast<const char*>(n->item));
    return lines;
  }
  // A missing tag gives "(none)", which keeps it apart from a tag that is there but empty.
  std::string tagText(ServerSettings& settings, int32_t id) {
    const void* value = records_.at(&settings)->getTagValue(tagIdText(id));
    return value ? static_cast<const char*>(value) : "(none)";
  }

  // Members are destroyed in reverse order, so the loaders go before the records they were given.
  std::map<ServerSettings*, std::unique_ptr<Meta>> records_;
  std::vector<std::unique_ptr<SettingsLoader>> loaders_;
  TempDir dir_;
  RecordingChannel channel_;
  ScopedChannel scoped_{&channel_};
};

TEST_F(ServerSettingsTest, DefaultsWithoutFile) {
  ServerSettings s;
  load(s, nullptr);
  auto lines = channel_.texts(RecordingChannel::kLine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("currentDir=", 0), 0u);
  // The message has a fixed name: the path passed in here ends in absent.ini.
  EXPECT_EQ(lines[1], "Couldn't open ombrix.ini (using defaults) \n");
  EXPECT_EQ(s.maxClients_, 600);
  EXPECT_EQ(s.port_, 4661);
  EXPECT_EQ(s.adminPort_, 4663);
  EXPECT_EQ(s.metricsPort_, 0) << "no metrics endpoint unless asked for";
  EXPECT_EQ(s.threads_, 5);
  EXPECT_EQ(s.seedPort_, 4661);
  EXPECT_EQ(s.minVersion_, 50);
  EXPECT_EQ(s.maxVersion_, 2000);
  EXPECT_EQ(s.tableSize_, 2333);
  EXPECT_EQ(s.maxSearchResults_, 200);
  EXPECT_TRUE(s.console_);
  EXPECT_FALSE(s.logFile_);
  EXPECT_FALSE(s.isPublic_);
  EXPECT_EQ(s.ownIP_, 0u);  // no file: the address is not looked up
  EXPECT_STREQ(s.serverListFile_.c_str(), "serverList.met");
  // The version line is there even without a file; welcome[n] entries are added after it.
  EXPECT_EQ(welcome(s), (std::vector<std::string>{"server version 16.36"}));
}

TEST_F(ServerSettingsTest, EveryKeyIsRead) {
  ServerSettings s;
  load(s,
       "[server]\n"
       "maxClients=7\nname=Index\ndesc=A test server\npublic=true\nconsole=false\nverbose=TRUE\n"
       "port=5000\nkeywordSearch=false\nthisIP=10.0.0.300\nthreads=2\nseedPort=4000\nseedIP=1.2.3.4\n"
       "minVersion=60\nmaxVersion=70\ntableSize=11\nadminPort=5002\n"
       "welcome[0]=Hello\nwelcome[1]=Bye\nwelcome[3]=Never\n");
  EXPECT_EQ(s.maxClients_, 7);
  EXPECT_EQ(tagText(s, kTagName), "Index");
  EXPECT_STREQ(s.description_.c_str(), "A test server");
  EXPECT_EQ(tagText(s, kTagDescription), "A test server");
  EXPECT_TRUE(s.isPublic_);
  EXPECT_FALSE(s.console_);
  // The file says TRUE in capitals, so the case of the letters does not matter.
  EXPECT_TRUE(currentChannel()->verbose());
  EXPECT_EQ(s.port_, 5000);
  EXPECT_EQ(records_.at(&s)->port(), 5000);
  EXPECT_FALSE(s.keywordSearch_);
  // Each number keeps its low 8 bits: 300 - 256 = 44.
  EXPECT_EQ(s.ownIP_, parseDottedAddress("10.0.0.44"));
  EXPECT_EQ(records_.at(&s)->clientId(), s.ownIP_);
  EXPECT_EQ(s.threads_, 2);
  EXPECT_EQ(s.seedPort_, 4000);
  EXPECT_STREQ(s.seedIP_.c_str(), "1.2.3.4");
  EXPECT_EQ(s.minVersion_, 60);
  EXPECT_EQ(s.maxVersion_, 70);
  EXPECT_EQ(s.tableSize_, 11);
  EXPECT_EQ(s.adminPort_, 5002);
  // Numbering must run without a gap: welcome[2] is absent, so reading stops there and welcome[3]
  // is not taken.
  EXPECT_EQ(welcome(s), (std::vector<std::string>{"server version 16.36", "Hello", "Bye"}));
  // currentDir, and the one value that is wrong (it is used all the same, as above).
  const std::vector<std::string> lines = channel_.texts(RecordingChannel::kLine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("line 10: thisIP=10.0.0.300: not an IPv4 address"), std::string::npos) << lines[1];
}

TEST_F(ServerSettingsTest, WrongValuesAreSaidWithTheirKeyAndLine) {
  ServerSettings s;
  load(s,
       "[server]\nport=abc\nmaxClients=x\nthreads=0\ncolour=blue\nverbose=maybe\nport=4000\ntableSize=12\n"
       "room[0]=Lobby\nwelcome[x]=odd\n[other]\nanything=goes\n");
  std::vector<std::string> lines = channel_.texts(RecordingChannel::kLine);
  ASSERT_GE(lines.size(), 1u);
  lines.erase(lines.begin());  // currentDir
  const std::vector<std::string> endings = {
      "line 2: port=abc: not a number",
      "line 3: maxClients=x: not a number",
      "line 4: threads=0: out of range (1 to 1024)",
      "line 5: colour=blue: not a setting",
      "line 6: verbose=maybe: not true or false",
      "line 7: port=4000: given again; the first one counts",
      "line 10: welcome[x]=odd: not a setting",
      "line 11: [other]: not a section of the server (only [server] is read); what follows is ignored",
  };
  ASSERT_EQ(lines.size(), endings.size());
  for (size_t i = 0; i < endings.size(); ++i)
    EXPECT_EQ(lines[i].substr(lines[i].size() - endings[i].size()), endings[i]) << lines[i];
  // port=abc reads as 0. Being the first port entry it counts, so neither port=4000 nor the
  // default 4661 replaces it.
  EXPECT_EQ(s.port_, 0) << "the value is used as before";
  EXPECT_EQ(s.tableSize_, 12);
}

TEST_F(ServerSettingsTest, MetricsPortIsReadAndRangeChecked) {
  // Both ends of the range and the values just outside them. 65536 and -1 are stored as they
  // stand, while text that is no number is stored as 0.
  struct Case {
    const char* value;
    int32_t read;
    const char* said;  // the problem line's ending, or null when clean
  } cases[] = {{"9100", 9100, nullptr},
               {"0", 0, nullptr},
               {"65535", 65535, nullptr},
               {"65536", 65536, "line 2: metricsPort=65536: out of range (0 to 65535)"},
               {"-1", -1, "line 2: metricsPort=-1: out of range (0 to 65535)"},
               {"ninety", 0, "line 2: metricsPort=ninety: not a number"}};
  for (const Case& c : cases) {
    // The channel serves all the cases, so lines of the case before would otherwise be counted
    // again.
    channel_.clear();
    ServerSettings s;
    // The temporary string lives until the end of this full statement, so its c_str() stays valid
    // during the load.
    load(s, (std::string("[server]\nmetricsPort=") + c.value + "\n").c_str());
    EXPECT_EQ(s.metricsPort_, c.read) << c.value;
    std::vector<std::string> lines = channel_.texts(RecordingChannel::kLine);
    ASSERT_GE(lines.size(), 1u);
    lines.erase(lines.begin());  // currentDir
    if (!c.said) {
      // lines[0] is evaluated only when the check fails, and then there is at least one line.
      EXPECT_TRUE(lines.empty()) << c.value << ": " << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.value;
      EXPECT_EQ(lines[0].substr(lines[0].size() - std::strlen(c.said)), c.said);
    }
  }
}

TEST_F(ServerSettingsTest, NameWithoutDescriptionGivesEmptyDescriptionTag) {
  ServerSettings s;
  load(s, "[server]\nname=Only a name\n");
  EXPECT_EQ(tagText(s, kTagName), "Only a name");
  // The tag exists with an empty text; had it been left out, tagText would give "(none)".
  EXPECT_EQ(tagText(s, kTagDescription), "");
  EXPECT_EQ(s.description_.length(), 0u);
  EXPECT_EQ(s.seedIP_.length(), 0u);
}

TEST_F(ServerSettingsTest, DottedAddresses) {
  struct Case {
    const char* text;
    const char* expected;  // dotted form of the result, or null for 0
  } cases[] = {{"1.2.3.4", "1.2.3.4"}, {"10.0.0.300", "10.0.0.44"}, {"255.255.255.255", "255.255.255.255"},
               {"myhost", nullptr},    {"1.2.3", nullptr},          {"", nullptr},
               {"1..2.3", nullptr}};
  for (const Case& c : cases) {
    uint32_t expected = 0;
    if (c.expected) {
      unsigned a, b, d, e;
      ASSERT_EQ(sscanf(c.expected, "%u.%u.%u.%u", &a, &b, &d, &e), 4);
      expected = a | b << 8 | d << 16 | e << 24;
    }
    EXPECT_EQ(parseDottedAddress(c.text), expected) << c.text;
  }
}

TEST_F(ServerSettingsTest, LogFileKeepsOldContentsBeyondWhatIsWritten) {
  // Much longer than the three bytes written later, so both truncating and appending would show in
  // the size or the contents.
  std::string old(4096, 'x');
  dir_.write("ombrix.log", old);
  // The debug stream is a global that the load replaces; it is kept here to be put back.
  i4_file* before = i4_debug_stream;
  {
    ServerSettings s;
    load(s, "[server]\nlogFile=true\n");
    EXPECT_TRUE(s.logFile_);
    EXPECT_NE(i4_debug_stream, before);
    ASSERT_NE(i4_debug_stream, nullptr);
    EXPECT_EQ(channel_.count("Using log file.\n"), 1);
    i4_debug_print("abc");
  }
  loaders_.clear();  // the loader owns ombrix.log: closed with it
  // Put back by hand, so that later output does not go to a stream whose owner has just been
  // destroyed.
  i4_debug_stream = before;
  std::string now = dir_.read("ombrix.log");
  ASSERT_EQ(now.size(), old.size());
  EXPECT_EQ(now.substr(0, 3), "abc");
  EXPECT_EQ(now.substr(3), old.substr(3));
}

}  // namespace
