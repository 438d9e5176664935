// The keyword index: the word hash, which words a file is listed under, keyword
// searches with their paging, the visibility rule, and leaving the word lists.
#include "server/search/keyword_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search.h"
#include "server/search/search_node.h"

namespace {

constexpr uint32_t kHigh = 0x0100007F;
constexpr uint32_t kHigh2 = 0x0200007F;
constexpr uint32_t kLow = 9;

TEST(KeywordHash, MatchesTheDefinedValues) {
  struct Case {
    const char* word;
    uint32_t hash;
  } cases[] = {
      {"", 1},                // 0 becomes 1
      {"a", 0xca2e9442},
      {"song", 0x7991edd3},   // catches logical instead of sign-copying shifts
      {"SONG", 0x7991edd3},   // 'A'-'Z' fold
      {"mp3", 0x4f5e1150},
      {"\xe9t\xe9", 0x3d00d7ad},  // bytes above 0x7F count as negative
  };
  for (const Case& c : cases) EXPECT_EQ(keywordHash(c.word), c.hash) << c.word;
}

void fillHash(uint8_t* hash, uint32_t n) {
  std::memset(hash, 0, 16);
  std::memcpy(hash + 4, &n, sizeof n);  // every file in bucket 0 of the file table
}

Meta* record(uint32_t n, uint32_t clientId, const char* name) {
  Meta* meta = new Meta;
  uint8_t hash[16];
  fillHash(hash, n);
  meta->setHash(hash);
  meta->setClientId(clientId);
  meta->setPort(4662);
  meta->setName(name);
  return meta;
}

class KeywordIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    index_.initialise(2333);
  }

  void add(Meta* m) {
    FileList list;
    list.append(m);
    index_.publish(list);
  }

  const FileEntry* entry(uint32_t n) {
    uint8_t hash[16];
    fillHash(hash, n);
    return index_.find(hash);
  }

  std::vector<uint32_t> keywordsOf(uint32_t n) {
    const FileEntry* e = entry(n);
    return e ? index_.keywordsOf(*e) : std::vector<uint32_t>{};
  }

  int listed(const char* word) {
    const KeywordList* list = index_.listFor(word);
    return list ? static_cast<int>(list->size()) : 0;
  }

  // One page of a search for text (an SN_AnyString, as a client sends it).
  int page(Search& search, uint32_t searcher, int32_t max = 200) {
    FoundFiles results;
    i4_read_lock guard(index_.indexLock());
    index_.search(search, results, max, searcher);
    return static_cast<int>(results.size());
  }

  KeywordIndex index_;
};

TEST_F(KeywordIndexTest, ListsTheWordsOfStringTags) {
  add(record(1, kHigh, "The_Best-Song (live).MP3"));
  std::vector<uint32_t> expected;
  for (const char* w : {"the", "best", "song", "live", "mp3"}) expected.push_back(keywordHash(w));
  EXPECT_EQ(keywordsOf(1), expected);
  for (const char* w : {"the", "best", "song", "live", "mp3"}) EXPECT_EQ(listed(w), 1) << w;
}

TEST_F(KeywordIndexTest, RepeatedWordsAndLaterTagsAreListedOnceAndCapped) {
  Meta* m = record(1, kHigh, "one two one three four five six");
  int32_t size = 1234;
  m->setTagById(kTagSize, &size);  // integer tags carry no words
  m->setTagById(kTagType, "seven eight nine ten eleven twelve");
  add(m);
  std::vector<uint32_t> expected;
  for (const char* w : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"})
    expected.push_back(keywordHash(w));
  EXPECT_EQ(keywordsOf(1), expected);
  EXPECT_EQ(listed("eleven"), 0);
  EXPECT_EQ(listed("twelve"), 0);
}

TEST_F(KeywordIndexTest, EmptyValueIsTheEmptyWordAndLongWordsComeInPieces) {
  add(record(1, kHigh, ""));
  EXPECT_EQ(keywordsOf(1), std::vector<uint32_t>{1u});

  std::string longWord(300, 'q');
  add(record(2, kHigh, longWord.c_str()));
  std::vector<uint32_t> expected{keywordHash(std::string(255, 'q').c_str()), keywordHash(std::string(45, 'q').c_str())};
  EXPECT_EQ(keywordsOf(2), expected);
}

TEST_F(KeywordIndexTest, SecondSourceAddsNoListings) {
  add(record(1, kHigh, "song"));
  add(record(1, kHigh2, "different words"));
  EXPECT_EQ(entry(1)->sourceCount(), 2);
  EXPECT_EQ(listed("song"), 1);
  EXPECT_EQ(listed("different"), 0);
}

TEST_F(KeywordIndexTest, KeywordMatchesWholeWordsOnly) {
  add(record(1, kHigh, "The_Best-Song (live).MP3"));
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"song", 1}, {"SONG", 1}, {"son", 0}, {"song best", 1}, {"song zzz", 0}};
  for (const Case& c : cases) {
    Search search;
    search.setRoot(new SN_AnyString(c.text));
    EXPECT_EQ(page(search, kHigh), c.expected) << c.text;
  }
}

TEST_F(KeywordIndexTest, WithoutAKeywordTheFullScanRuns) {
  add(record(1, kHigh, "alpha"));
  add(record(2, kHigh, "beta"));
  Search search;
  search.setRoot(new SN_StringTag("alp", tagIdText(kTagName)));  // no plain search word
  EXPECT_EQ(page(search, kHigh), 1);
}

TEST_F(KeywordIndexTest, LowIdSearcherSkipsFilesWithoutHighSource) {
  add(record(1, kLow, "song"));
  add(record(2, kHigh, "song"));
  struct Case {
    uint32_t searcher;
    int expected;
  } cases[] = {{0, 1}, {kLow, 1}, {kMaxLowId, 1}, {kMaxLowId + 1, 2}};
  for (const Case& c : cases) {
    Search search;
    search.setRoot(new SN_AnyString("song"));
    EXPECT_EQ(page(search, c.searcher), c.expected) << c.searcher;
  }
}

TEST_F(KeywordIndexTest, PagesByMaxPlusOne) {
  for (uint32_t i = 0; i < 500; ++i) add(record(i, kHigh, "track song"));
  Search search;
  search.setRoot(new SN_AnyString("song"));
  EXPECT_EQ(page(search, kHigh), 201);
  EXPECT_GE(search.resumeBucket(), 0);
  EXPECT_EQ(page(search, kHigh), 201);
  EXPECT_GE(search.resumeBucket(), 0);
  EXPECT_EQ(page(search, kHigh), 98);
  EXPECT_EQ(search.resumeBucket(), -1);
}

TEST_F(KeywordIndexTest, LastSourceLeavingRemovesTheListings) {
  add(record(1, kHigh, "unique shared"));
  add(record(2, kHigh2, "shared"));
  add(record(1, kLow, "unique shared"));

  index_.removeClientFiles(kHigh);
  EXPECT_EQ(listed("unique"), 1) << "a source is left";
  index_.removeClientFiles(kLow);
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_EQ(index_.listFor("unique"), nullptr);
  EXPECT_EQ(listed("shared"), 1);

  Search search;
  search.setRoot(new SN_AnyString("unique"));
  EXPECT_EQ(page(search, kHigh), 0);

  // Published again, the file is listed afresh.
  add(record(1, kHigh, "renamed"));
  EXPECT_EQ(listed("renamed"), 1);
  EXPECT_EQ(listed("unique"), 0);
}

}  // namespace
