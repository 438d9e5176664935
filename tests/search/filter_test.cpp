// Filters: the text syntax, the tree it builds, bad filters, and judging records.
#include "server/search/filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/records/meta.h"
#include "support/recording_channel.h"

namespace {

// Parses the text and gives back the tree as printed. A null result becomes "(bad)", which no row
// can mistake for a tree, since every printed tree in the table opens with "search(".
std::string printed(const char* text) {
  std::unique_ptr<Search> search(parseFilter(text));
  if (!search) return "(bad)";
  char buffer[512];
  search->print(buffer, sizeof buffer);
  return buffer;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  RecordingChannel channel_;
  // Declared after channel_, whose address it takes: members are destroyed in reverse order, so
  // the channel outlives the scope.
  ScopedChannel scope_{&channel_};
};

// A tag prints as its one-byte ID, and the operator after it ends the hex escape in the expected
// text. Terms group to the left: "(a)!(b)x(c)" joins a and b first, then c. Blanks matter between
// parentheses: "(..)|(..)" gives |, while "(..) | (..)" gives &.
TEST_F(FilterTest, TextsAndTheTreesTheyBuild) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"mp3", "search( mp3 )"},
      {"MP3", "search( mp3 )"},
      {"*", "search( * )"},
      {"*anything", "search( * )"},
      {"#SIZE < 1000", "search( \x02<1000 )"},
      {"(#TYPE Audio)|(#SIZE > 2000)", "search(  ( \x03=audio | \x02>2000 )  )"},
      {"(#SIZE > 5)|(#SIZE < 2)", "search(  ( \x02>5 | \x02<2 )  )"},
      {"(#SIZE > 5) | (#SIZE < 2)", "search(  ( \x02>5 & \x02<2 )  )"},
      {"(a)&(b)", "search(  ( a & b )  )"},
      {"(a)!(b)x(c)", "search(  (  ( a ! b )  x c )  )"},
      {"(a)|(b)(c)", "search(  ( a | b )  )"},  // the third token stands in an operator's place
      {"(a)(b)", "search( a )"},
      {"(abc)|", "search( abc )"},
      {"#SIZE = 100", "search( \x02=100 )"},
      {"#SIZE == 100", "search( \x02=100 )"},
      {"#SIZE >= -7x", "search( \x02>=-7 )"},
      {"#SIZE <= x", "search( \x02<=0 )"},
      {"#SIZE != 3 extra words", "search( \x02!=3 )"},
      {"#AVAIL > 2", "search( \x15>2 )"},
      {"#FILENAME Song", "search( \x01=song )"},
      {"#FORMAT MP3", "search( \x04=mp3 )"},
      {"#DESC Live", "search( \x0B=live )"},
      {"#size 5", "search( #size=5 )"},  // tag words are exact: a literal tag name
      {"bitrate > 128", "search( bitrate>128 )"},
      {"", "(bad)"},
      {"()", "(bad)"},
      {"(  )", "(bad)"},
      {"(a)|()", "search( a )"},        // an empty pair of parentheses is no token
      {"#SIZE >", "search( \x02=> )"},  // the last word is a text to look for
      {"#SIZE > ", "(bad)"},
      {"#TYPE ", "(bad)"},  // a tag word followed only by blanks
  };
  for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.tree) << "filter: " << c.text;
  EXPECT_EQ(parseFilter(nullptr), nullptr);
  // Checked after the whole table, so it covers the refused filters as well as the accepted ones.
  EXPECT_TRUE(channel_.entries().empty());  // the parser prints nothing itself
}

// Each record lacks something: song has no size or type, big no name or type, other no name. The
// filters therefore also meet tags that are not there.
TEST_F(FilterTest, FiltersJudgeRecords) {
  Meta song, big, other;
  song.setName("Live.Mp3");
  int32_t large = 5000, small = 10;
  big.setTagById(kTagSize, &large);
  other.setTagById(kTagSize, &small);
  other.setTagById(kTagType, "Video");

  Filter all(parseFilter("*"));
  Filter mp3(parseFilter("MP3"));
  Filter either(parseFilter("(#TYPE Audio)|(#SIZE > 2000)"));
  for (Meta* record : {&song, &big, &other}) EXPECT_TRUE(all.matches(*record));
  EXPECT_TRUE(mp3.matches(song));
  EXPECT_FALSE(mp3.matches(other));
  // One side is enough: big has no type, but 5000 > 2000. The other record fails both, being Video
  // with size 10.
  EXPECT_TRUE(either.matches(big));
  EXPECT_FALSE(either.matches(other));

  char buffer[64];
  // Printed after two records were judged, to show that matching leaves the tree whole.
  either.print(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "search(  ( \x03=audio | \x02>2000 )  )");
}

TEST_F(FilterTest, TermsOnTheirOwn) {
  std::unique_ptr<SearchNode> node(parseTerm("#SIZE > 10"));
  auto* compare = dynamic_cast<SN_IntTagCompare*>(node.get());
  // ASSERT rather than EXPECT, as the lines below dereference the pointer.
  ASSERT_TRUE(compare);
  EXPECT_EQ(compare->op(), kCmpGreater);
  EXPECT_EQ(compare->value(), 10);
  EXPECT_STREQ(compare->tagName().c_str(), "\x02");
  EXPECT_EQ(parseTerm(""), nullptr);
  EXPECT_EQ(parseTerm("   "), nullptr);
  EXPECT_EQ(parseTerm(nullptr), nullptr);
}

// The text starts with one term, so the loop from 1 brings it to exactly kMaxSearchDepth terms.
// That many must parse, and one more must give null. With a bound of 3, "(a)|(a)|(a)" would pass
// and a fourth "(a)" would not.
TEST_F(FilterTest, TermCountIsBounded) {
  std::string text = "(a)";
  for (int i = 1; i < kMaxSearchDepth; ++i) text += "|(a)";
  std::unique_ptr<Search> longest(parseFilter(text.c_str()));
  EXPECT_TRUE(longest);
  text += "|(a)";
  EXPECT_EQ(parseFilter(text.c_str()), nullptr);
}

}  // namespace
