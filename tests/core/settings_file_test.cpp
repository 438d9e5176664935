/*
 * Writes small settings files into a temporary folder and checks what the reader returns for them:
 * sections and keys matched byte for byte, and values as text, integers, truth values or numbered
 * series. with replaces the open file and text looks up one key in it. The lookups share one habit
 * the tests lean on: when nothing usable is found they return false and leave the caller's
 * variable as it was, so variables are preset to a recognisable value.
 */
#include "server/core/settings_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

class SettingsFileTest : public ::testing::Test {
 protected:
  // Opens a reader on a file with exactly these bytes.
  SettingsFile& with(const std::string& contents) {
    // The reader refuses a second open, so it is closed first. On the first call in a test nothing
    // is open yet, and close must accept that.
    reader_.close();
    EXPECT_TRUE(reader_.open(dir_.write("ombrix.ini", contents).c_str()));
    return reader_;
  }
  std::string text(const char* key, const char* section = "server") {
    // The preset tells a missing key, which stays unchanged, from a key with an empty value, which
    // gives an empty string.
    i4_string out = "unchanged";
    reader_.getString(section, key, out);
    // Building a std::string from a null pointer is undefined, so null is turned into visible
    // text.
    return out.c_str() ? out.c_str() : "(null)";
  }

  TempDir dir_;
  SettingsFile reader_;
};

TEST_F(SettingsFileTest, OpenRefusesMissingFileAndSecondOpen) {
  SettingsFile reader;
  EXPECT_FALSE(reader.open(dir_.path("missing.ini").c_str()));
  i4_string out = "kept";
  EXPECT_FALSE(reader.getString("server", "port", out));
  EXPECT_STREQ(out.c_str(), "kept");
  // A folder of that name cannot be opened as the file either.
  EXPECT_FALSE(reader.open(dir_.path().c_str()));
  EXPECT_FALSE(reader.isOpen());

  std::string path = dir_.write("a.ini", "[server]\nport=1\n");
  EXPECT_TRUE(reader.open(path.c_str()));
  EXPECT_FALSE(reader.open(path.c_str()));
  reader.close();
  EXPECT_TRUE(reader.open(path.c_str()));
}

TEST_F(SettingsFileTest, KeysAndValuesAreTakenLiterally) {
  with(
      "name=before header\n"
      "[server]\n"
      "name=My index server\n"
      "port = 4661\n"
      "\n"
      "empty=\n"
      "a=b=c\n"
      "no equals sign\n"
      ";port=1\n"
      "crlf=yes\r\n"
      "name=second\n"
      "[other]\n"
      "only=other\n");
  EXPECT_EQ(text("name"), "My index server");  // first one wins, the pre-header line is never seen
  EXPECT_EQ(text("port"), "unchanged");        // the key is "port " with a blank
  EXPECT_EQ(text("port "), " 4661");
  EXPECT_EQ(text("empty"), "");
  // The first equals sign splits the line and later ones belong to the value.
  EXPECT_EQ(text("a"), "b=c");
  // A line without an equals sign serves as key and value at once.
  EXPECT_EQ(text("no equals sign"), "no equals sign");
  EXPECT_EQ(text("crlf"), "yes");
  EXPECT_EQ(text("only"), "unchanged");
  EXPECT_EQ(text("only", "other"), "other");
  // An empty section name does not reach the lines before the first header either.
  EXPECT_EQ(text("name", ""), "unchanged");
}

TEST_F(SettingsFileTest, SectionHeadersMustMatchExactly) {
  // Each header is off by one detail: a capital, a blank inside the brackets, a blank before them.
  with("[Server]\nport=1\n[server ]\nport=2\n [server]\nport=3\n");
  EXPECT_EQ(text("port"), "unchanged");
  // Only the first section of a name counts.
  with("[server]\nname=x\n[server]\nport=5\n");
  EXPECT_EQ(text("port"), "unchanged");
  EXPECT_EQ(text("name"), "x");
}

TEST_F(SettingsFileTest, LastLineWithoutLineFeedAndEndByte) {
  with("[server]\nport=7");
  EXPECT_EQ(text("port"), "7");
  EXPECT_EQ(text("port"), "7");  // every lookup starts again from the top
  with("[server]");
  EXPECT_EQ(text("port"), "unchanged");
  // A byte 255 ends the file.
  with(std::string("[server]\nname=a\xff\nport=9\n"));
  EXPECT_EQ(text("name"), "a");
  EXPECT_EQ(text("port"), "unchanged");
}

TEST_F(SettingsFileTest, IntegersReadLikeAtoi) {
  with("[server]\nthreads=abc\nempty=\nlead=  -12x\nplus=+7\n");
  struct Case {
    const char* key;
    bool found;
    int32_t value;
  } cases[] = {{"threads", true, 0},
               {"empty", true, 0},
               {"lead", true, -12},
               {"plus", true, 7},
               {"missing", false, 99}};
  for (const Case& c : cases) {
    // Text that is no number still counts as found and overwrites 99 with 0; only the missing key
    // leaves 99 in place.
    int32_t out = 99;
    EXPECT_EQ(reader_.getInt("server", c.key, out), c.found) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
  }
}

TEST_F(SettingsFileTest, TruthValuesInAnyCaseOthersIgnored) {
  with("[server]\na=TRUE\nb=True\nc=false\nd=yes\ne=\nf= true\n");
  struct Case {
    const char* key;
    bool found;
    bool value;
  } cases[] = {{"a", true, true},  {"b", true, true},  {"c", true, false},
               {"d", false, true}, {"e", false, true}, {"f", false, true}};
  for (const Case& c : cases) {
    // Starting from true, only c has to change it. For the others the return value tells an
    // accepted word from an ignored one, and " true" with its leading blank is ignored.
    bool out = true;
    EXPECT_EQ(reader_.getBool("server", c.key, out), c.found) << c.key;
    EXPECT_EQ(out, c.value) << c.key;
  }
}

TEST_F(SettingsFileTest, IndexedKeysStopAtFirstGap) {
  with("[server]\nwelcome[0]=Hello\nwelcome[1]=Bye\nwelcome[3]=Never\n");
  std::vector<std::string> seen;
  i4_string value;
  // The lookup for index 2 fails and ends the loop, so welcome[3] is never asked for.
  for (int i = 0; reader_.getIndexedString("server", "welcome", i, value); ++i) seen.push_back(value.c_str());
  EXPECT_EQ(seen, (std::vector<std::string>{"Hello", "Bye"}));
}

}  // namespace
