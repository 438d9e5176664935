// Search: reading a request's tree, joining conditions, taking out the keyword, and
// printing.
#include "server/search/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/meta.h"
#include "support/recording_channel.h"

namespace {

// The buffer is left uninitialised on purpose to no one's harm: Search::print starts its own text,
// unlike a node's print, which gets an empty string to begin with.
std::string printed(const Search& search) {
  char buffer[1024];
  search.print(buffer, sizeof buffer);
  return buffer;
}

// Counts levels, with a leaf as 1. A null child also counts as 1, since dynamic_cast gives null
// for it.
int depth(const SearchNode* node) {
  auto* b = dynamic_cast<const SN_Bool*>(node);
  if (!b) return 1;
  return 1 + std::max(depth(b->left()), depth(b->right()));
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override { fillTagTable(); }
  RecordingChannel channel_;
  ScopedChannel scope_{&channel_};
};

TEST_F(SearchTest, ReadFromBytesReplacesTheTreeAndResets) {
  Search search;
  search.addCondition(new SN_AnyString("old words"), kBoolAnd);
  // Takes a keyword out and the next line sets a resume position, so the checks after the read can
  // tell a reset from values that were never set.
  search.getKeyword();
  search.setResume(7, 3);
  std::vector<uint8_t> bytes = {0x01, 0x03, 0x00, 'X', 'y', 'Z'};
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  ASSERT_TRUE(search.readFromBytes(in));
  EXPECT_EQ(search.keyword().length(), 0u);
  EXPECT_EQ(search.resumeBucket(), -1);
  EXPECT_EQ(search.resumeEntry(), 0u);
  EXPECT_EQ(printed(search), "search( xyz )");

  // An and-node whose left child is a valid SN_All and whose right child has the unknown kind 9.
  // The half that could be read must not survive as the root.
  std::vector<uint8_t> garbage = {0x00, 0x00, 0x04, 0x09};
  in.init(garbage.data(), static_cast<uint32_t>(garbage.size()), 0);
  EXPECT_FALSE(search.readFromBytes(in));
  EXPECT_EQ(search.root(), nullptr);
  Meta record;
  // A search without a root matches no record, so a failed read can't turn into a search that
  // finds everything.
  EXPECT_FALSE(search.matches(record));
}

TEST_F(SearchTest, RequestsOverTheSizeLimitAreNotRead) {
  // A text node of n characters takes 3 + n bytes. Every record is judged against the
  // whole tree under the index lock, so a tree of millions of nodes is refused unread.
  auto text = [](size_t n) {
    // The length is stored in two bytes, low byte first, so n must stay below 65536.
    std::string bytes = {0x01, static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
    return bytes + std::string(n, 'a');
  };
  std::string wide;  // xor nodes over SN_All leaves, nested 20 deep: 1.5 MB
  // Level 20 gives 2^19 = 524288 leaves of one byte and 524287 xor heads of two, 1572862 bytes in
  // all. The depth stays small, so it is the size that gets it refused. A std::function is used
  // because the lambda calls itself by name.
  std::function<void(int)> build = [&](int level) {
    if (level == 1) return wide.push_back(0x04);
    wide += std::string{0x00, 0x03};
    build(level - 1);
    build(level - 1);
  };
  build(20);
  // The third case has a valid tree of 13 bytes and kMaxSearchBytes - 12 zeros, one byte over the
  // limit: the whole request counts, not just the part the tree uses.
  const struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"at the limit", text(kMaxSearchBytes - 3), true},
      {"one byte over", text(kMaxSearchBytes - 2), false},
      {"short tree, long request", text(10) + std::string(kMaxSearchBytes - 12, '\0'), false},
      {"a million nodes", wide, false},
  };
  for (const Case& c : cases) {
    Search search;
    // Starts with a tree in place, so a refused request must be seen to clear it.
    search.addCondition(new SN_All, kBoolAnd);
    std::string bytes = c.bytes;
    i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    EXPECT_EQ(search.readFromBytes(in), c.read) << c.name;
    EXPECT_EQ(search.root() != nullptr, c.read) << c.name;
  }
}

TEST_F(SearchTest, AddConditionJoinsToTheLeft) {
  // The tree so far becomes the left child of each new node: a, then (a | b), then ((a | b) ! *).
  Search search;
  search.addCondition(new SN_AnyString("a"), kBoolXor);  // first: the operator is unused
  search.addCondition(new SN_AnyString("b"), kBoolOr);
  search.addCondition(new SN_All, kBoolAndNot);
  EXPECT_EQ(printed(search), "search(  (  ( a | b )  ! * )  )");
}

TEST_F(SearchTest, GetKeyword) {
  // The keyword is the first word that each match must contain, looked for through and-nodes, left
  // side first. An or-root gives none, since a match may lack either word. The word leaves the
  // tree: a lone "abc" becomes SN_All, and an and-node that loses a child shrinks to the other.
  // With "abc " the word is the keyword and also stays in the tree.
  struct Case {
    const char* name;
    SearchNode* root;
    const char* keyword;
    const char* tree;
  } cases[] = {
      {"three words", new SN_AnyString("abc def ghi"), "abc", "search(  ( ghi & def )  )"},
      {"words and size",
       new SN_Bool(new SN_AnyString("abc def"), new SN_IntTagCompare(5, "S", kCmpGreater), kBoolAnd), "abc",
       "search(  ( def & S>5 )  )"},
      {"or root", new SN_Bool(new SN_AnyString("abc"), new SN_AnyString("def"), kBoolOr), "",
       "search(  ( abc | def )  )"},
      {"one word", new SN_AnyString("abc"), "abc", "search( * )"},
      {"left vanishes", new SN_Bool(new SN_AnyString("abc"), new SN_StringTag("x", "T"), kBoolAnd), "abc",
       "search( T=x )"},
      {"right gives it", new SN_Bool(new SN_All, new SN_AnyString("abc"), kBoolAnd), "abc", "search( * )"},
      {"no word", new SN_AnyString("   "), "", "search( * )"},
      {"trailing blank", new SN_AnyString("abc "), "abc", "search( abc )"},
      {"tag nodes keep none", new SN_StringTag("abc", "T"), "", "search( T=abc )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Search search;
    search.setRoot(c.root);
    // Null and an empty keyword count as the same answer here.
    EXPECT_STREQ(search.getKeyword() ? search.getKeyword() : "", c.keyword);
    EXPECT_EQ(printed(search), c.tree);
    EXPECT_STREQ(search.getKeyword() ? search.getKeyword() : "", c.keyword);  // asked again: no change
    EXPECT_EQ(printed(search), c.tree);
  }
}

// Thousands of words in one text give a tree of bounded depth that still needs all of
// them.
TEST_F(SearchTest, ManyWordsStayShallowAndAllCount) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "w" + std::to_string(i) + " ";
  text += "last";
  Search search;
  search.setRoot(new SN_AnyString(text.c_str()));
  EXPECT_STREQ(search.getKeyword(), "w0");
  // The 1000 words left after "w0" fit in a balanced tree of 10 bool levels and one of leaves, so
  // 12 leaves one level to spare. A chain would be about 1000 deep.
  EXPECT_LE(depth(search.root()), 12);

  Meta all, missing;
  all.setName(text.c_str());
  // Drops "last", the one word not found inside another. Leaving out "w1" would prove nothing,
  // because "w10" contains it.
  missing.setName(text.substr(0, text.size() - 4).c_str());
  EXPECT_TRUE(search.matches(all));
  EXPECT_FALSE(search.matches(missing));
}

TEST_F(SearchTest, PrintIsBounded) {
  Search search;
  search.addCondition(new SN_AnyString("abc"), kBoolAnd);
  search.addCondition(new SN_All, kBoolAnd);
  EXPECT_EQ(printed(search), "search(  ( abc & * )  )");
  char small[10];
  // "search(  " is nine characters, and the terminator fills the tenth byte.
  search.print(small, sizeof small);
  EXPECT_STREQ(small, "search(  ");
  Search empty;
  EXPECT_EQ(printed(empty), "search(  )");
}

}  // namespace
