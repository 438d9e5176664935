// The keyword index: the word hash, which words a file is listed under, keyword
// searches with their paging, the visibility rule, and leaving the word lists.
#include "server/search/keyword_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "i4min/string/string.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search.h"
#include "server/search/search_node.h"

namespace {

// Ids above kMaxLowId count as high. The visibility tests need kHigh and kHigh2 above that limit
// and kLow at or below it.
constexpr uint32_t kHigh = 0x0100007F;
constexpr uint32_t kHigh2 = 0x0200007F;
constexpr uint32_t kLow = 9;

TEST(KeywordHash, MatchesTheDefinedValues) {
  struct Case {
    const char* word;
    uint32_t hash;
  } cases[] = {
      {"", 1},  // 0 becomes 1
      {"a", 0xca2e9442},
      {"song", 0x7991edd3},  // catches logical instead of sign-copying shifts
      {"SONG", 0x7991edd3},  // 'A'-'Z' fold
      {"mp3", 0x4f5e1150},
      {"\xe9t\xe9", 0x3d00d7ad},  // bytes above 0x7F count as negative
  };
  for (const Case& c : cases) EXPECT_EQ(keywordHash(c.word), c.hash) << c.word;
}

// The number n is the file's identity: bytes 4 to 7 hold it and the rest stay zero, so two records
// with the same n and different client ids become two sources of one file. numberOf reads the
// number back from the same offset, so the two must change together.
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

  // Publishes a list of one record. It is called with no guard on the index lock held, as are the
  // other calls here that change the index.
  void add(Meta* m) {
    FileList list;
    list.append(m);
    index_.publish(list);
  }

  // The pointer outlives the guard, so use it before the next change to the index. It is null once
  // the file's last source has left.
  const FileEntry* entry(uint32_t n) {
    uint8_t hash[16];
    fillHash(hash, n);
    i4_read_lock guard(index_.indexLock());
    return index_.find(hash);
  }

  // entry() takes and drops its own guard before the second one is taken here, so the read lock is
  // never nested. An unknown file gives an empty vector.
  std::vector<uint32_t> keywordsOf(uint32_t n) {
    const FileEntry* e = entry(n);
    i4_read_lock guard(index_.indexLock());
    return e ? index_.keywordsOf(*e) : std::vector<uint32_t>{};
  }

  // Gives 0 both for a word without a list and for an empty list. A test that must tell these
  // apart has to call listFor itself.
  int listed(const char* word) {
    i4_read_lock guard(index_.indexLock());
    const KeywordList* list = index_.listFor(word);
    return list ? static_cast<int>(list->size()) : 0;
  }

  // One page of a search for text (an SN_AnyString, as a client sends it).
  int page(Search& search, uint32_t searcher, int32_t max = 200) {
    FoundFiles results;
    i4_read_lock guard(index_.indexLock());
    // The Search object carries the place to resume from, so calling page again with the same
    // object gives the next page, and a fresh start needs a new Search. A full page holds max + 1
    // files, 201 with the default.
    index_.search(search, results, max, searcher);
    return static_cast<int>(results.size());
  }

  KeywordIndex index_;
};

TEST_F(KeywordIndexTest, MemoryAddsTheListsToTheFileIndex) {
  auto bytes = [this] {
    i4_read_lock guard(index_.indexLock());
    return index_.memoryBytes();
  };
  // Given the same size argument as the fixture's index, so that the difference in bytes comes
  // from the keyword side alone.
  FileIndex plain;
  plain.initialise(2333);  // as the fixture's index
  uint64_t plainBytes = 0;
  {
    i4_read_lock guard(plain.indexLock());
    plainBytes = plain.memoryBytes();
  }
  const uint64_t empty = bytes();
  EXPECT_GT(empty, plainBytes) << "the keyword table's heads are counted too";
  add(record(1, kHigh, "alpha beta gamma"));
  EXPECT_GT(bytes(), empty) << "lists and chunks were made";
}

TEST_F(KeywordIndexTest, ListsTheWordsOfStringTags) {
  add(record(1, kHigh, "The_Best-Song (live).MP3"));
  std::vector<uint32_t> expected;
  for (const char* w : {"the", "best", "song", "live", "mp3"}) expected.push_back(keywordHash(w));
  // Comparing vectors checks the order too: words are kept in the order they stand in the name.
  // The name's capitals match the lower-case words here because keywordHash folds case.
  EXPECT_EQ(keywordsOf(1), expected);
  for (const char* w : {"the", "best", "song", "live", "mp3"}) EXPECT_EQ(listed(w), 1) << w;
}

// The name gives six different words, since the second "one" is dropped. The type tag then fills
// places seven to ten, and "eleven" and "twelve" fall past the cap of ten words per file.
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
  // The empty word hashes to 1, so a file with an empty name still has one listing.
  EXPECT_EQ(keywordsOf(1), std::vector<uint32_t>{1u});

  std::string longWord(300, 'q');
  add(record(2, kHigh, longWord.c_str()));
  // A word is cut after 255 characters, so 300 letters are listed as a piece of 255 and a piece of
  // 45.
  std::vector<uint32_t> expected{keywordHash(std::string(255, 'q').c_str()),
                                 keywordHash(std::string(45, 'q').c_str())};
  EXPECT_EQ(keywordsOf(2), expected);
}

TEST_F(KeywordIndexTest, SecondSourceAddsNoListings) {
  add(record(1, kHigh, "song"));
  // The listings come from the first record published for a file. A later source raises the source
  // count, but the words of its own name are not listed.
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
  // "son" finds nothing although "song" contains it, because the first word must be a listed word.
  // "song best" shows that the order of words in the name does not matter, and "song zzz" that
  // every word must be found.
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
  // "alp" is only part of a listed word, so looking it up in the word lists would find nothing.
  // The one result shows that the records themselves were scanned.
  search.setRoot(new SN_StringTag("alp", tagIdText(kTagName)));  // no plain search word
  EXPECT_EQ(page(search, kHigh), 1);
}

TEST_F(KeywordIndexTest, LowIdSearcherSkipsFilesWithoutHighSource) {
  add(record(1, kLow, "song"));
  add(record(2, kHigh, "song"));
  struct Case {
    uint32_t searcher;
    // The rows pin the boundary: 0 and kMaxLowId itself are still low and see only file 2, while
    // kMaxLowId + 1 sees both files.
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
  // 500 files come as 201 + 201 + 98. The resume bucket stays at 0 or above while files are
  // pending and turns to -1 with the last page.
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
  // Adds kLow as a second source of file 1, so the listings must survive the removal of kHigh and
  // go only with kLow.
  add(record(1, kLow, "unique shared"));

  index_.removeClientFiles(kHigh);
  EXPECT_EQ(listed("unique"), 1) << "a source is left";
  index_.removeClientFiles(kLow);
  EXPECT_EQ(entry(1), nullptr);
  {
    i4_read_lock guard(index_.indexLock());
    // listed() would give 0 for an empty list as well, so this checks that the list itself is
    // gone.
    EXPECT_EQ(index_.listFor("unique"), nullptr);
  }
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

namespace {

// A leaf that judges every record true and counts how often it is asked.
struct CountingNode : SearchNode {
  // The counter belongs to the test and clones share the pointer, so judgements made by a copy of
  // the tree are counted too.
  explicit CountingNode(int* judged) : SearchNode(kSnAll), judged_(judged) {}
  SearchNode* clone() const override { return new CountingNode(judged_); }
  // The increment comes before the comparison, so the result is true from the first call on.
  // matchesPacked counts in the same way, so the total holds whichever form of a record is judged.
  bool matches(Meta&) override { return ++*judged_ > 0; }
  bool matchesPacked(const PackedTags&) override { return ++*judged_ > 0; }
  bool toBytes(i4_file&) override { return false; }
  bool fromBytes(i4_file&, int) override { return false; }
  uint32_t byteSize() const override { return 0; }
  uint32_t weight() const override { return 0; }
  void print(char*, uint32_t) const override {}
  int* judged_;
};

uint32_t numberOf(const FileEntry& entry) {
  uint32_t n;
  std::memcpy(&n, entry.hash() + 4, 4);
  return n;
}

// Every page of search until nothing is pending, as the numbers of the files found.
std::vector<uint32_t> allPages(KeywordIndex& index, Search& search, int32_t max) {
  std::vector<uint32_t> seen;
  // The guard lives inside the loop body, so the lock is free between pages. The loop ends only
  // when a search sets the resume bucket below 0.
  do {
    FoundFiles results;
    i4_read_lock guard(index.indexLock());
    index.search(search, results, max, kHigh);
    for (const FileEntry* e : results) seen.push_back(numberOf(*e));
  } while (search.resumeBucket() >= 0);
  return seen;
}

TEST_F(KeywordIndexTest, ShortestListGivesExactlyTheFirstWordsFilesInOrder) {
  // Many files carry "common"; "rare" stands in few, and as part of other words, past
  // the tenth word, across the cut of a long word, in another tag, and without "common".
  struct Tricky {
    const char* name;
    const char* type;
    bool found;  // by the search "common rare"
  };
  // The long word has 253 + 4 + 43 = 300 characters and is cut after 255, so one piece ends in
  // "ra" and the next begins with "re". No listed word contains "rare", yet the name does, and the
  // file must be found.
  const std::string spanning = "common " + std::string(253, 'q') + "rare" + std::string(43, 'q');
  const Tricky tricky[] = {
      {"common rare", nullptr, true},
      {"common rarely seen", nullptr, true},
      {"common xRAREx", nullptr, true},
      {"common a b c d e f g h i j rare", nullptr, true},
      {spanning.c_str(), nullptr, true},
      {"common plain", "rare type", true},
      {"rare but not the first word", nullptr, false},
      {"commonly rare", nullptr, false},
      {"common ra re", nullptr, false},
  };
  std::vector<uint32_t> expected;
  uint32_t number = 0;
  for (int round = 0; round < 3; ++round) {
    // Seven of the nine tricky names carry the whole word "common", so its list grows by 707 files
    // a round to 2,121. The 27 tricky files are few beside it, which is what the limit of 60
    // judgements relies on.
    for (int i = 0; i < 700; ++i) add(record(number++, kHigh, "common track"));
    for (const Tricky& t : tricky) {
      Meta* m = record(number, kHigh, t.name);
      if (t.type) m->setTagById(kTagType, t.type);
      add(m);
      if (t.found) expected.push_back(number);
      ++number;
    }
  }
  ASSERT_GT(listed("common"), 2000);

  // With max 2 the 18 expected files are spread over many pages of at most three, so resuming is
  // tested at many places. Each max needs its own Search because the object remembers its
  // position.
  for (int32_t max : {2, 200}) {
    int judged = 0;
    Search search;
    search.setRoot(new SN_Bool(new SN_AnyString("common rare"), new CountingNode(&judged), kBoolAnd));
    EXPECT_EQ(allPages(index_, search, max), expected) << "max " << max;
    EXPECT_LT(judged, 60) << "only files that may hold the rarer word are judged";
  }
  // A word that is in every file is no shorter a way: the first word's list is walked.
  int judged = 0;
  Search search;
  // "co" is part of "common" itself, so every file in the first word's list matches and the count
  // must equal the list's length.
  search.setRoot(new SN_Bool(new SN_AnyString("common co"), new CountingNode(&judged), kBoolAnd));
  EXPECT_EQ(allPages(index_, search, 200).size(), static_cast<size_t>(listed("common")));
}

TEST_F(KeywordIndexTest, ShortestListTellsApartListsWhoseNumbersShareALowByte) {
  // Lists are numbered as their words first come: "common" 0, w1..w255 1..255, "other"
  // 256. A file of "rare other" is in list 256, which shares its low byte with the
  // first word's list, yet it does not carry "common".
  uint32_t number = 0;
  add(record(number++, kHigh, "common"));
  // Ten words per file, because more would not be listed. The last file takes the five words w251
  // to w255, which leaves number 256 for "other".
  for (int first = 1; first < 256; first += 10) {
    std::string words;
    for (int w = first; w < first + 10 && w < 256; ++w) words += "w" + std::to_string(w) + " ";
    add(record(number++, kHigh, words.c_str()));
  }
  add(record(number++, kHigh, "other"));
  for (int i = 0; i < 1100; ++i) add(record(number++, kHigh, "common track"));
  const uint32_t wanted = number;
  add(record(number++, kHigh, "common rare"));
  add(record(number++, kHigh, "rare other"));

  int judged = 0;
  Search search;
  search.setRoot(new SN_Bool(new SN_AnyString("common rare"), new CountingNode(&judged), kBoolAnd));
  EXPECT_EQ(allPages(index_, search, 200), std::vector<uint32_t>{wanted});
  // "rare" stands in two files and "common" in 1,102, so a walk of the longer list that judged
  // each file would go far past this limit.
  EXPECT_LT(judged, 10) << "the shorter list was walked";
}

TEST_F(KeywordIndexTest, ContinuedSearchOverAShrinkingListHasNoGaps) {
  // One client per file, so that single files can leave.
  std::vector<Publications> made;
  for (uint32_t n = 0; n < 500; ++n) {
    FileList list;
    list.append(record(n, kHigh + n, "track song"));
    // made[n] belongs to file n, so the withdrawal below can name a file and its client by the
    // same number.
    made.emplace_back();
    index_.publish(list, &made.back());
  }
  Search search;
  search.setRoot(new SN_AnyString("song"));
  std::vector<uint32_t> seen;
  {
    FoundFiles results;
    i4_read_lock guard(index_.indexLock());
    index_.search(search, results, 200, kHigh);
    for (const FileEntry* e : results) seen.push_back(numberOf(*e));
  }
  ASSERT_EQ(seen.size(), 201u);
  // Returned files and files still to come leave; new ones come after all of them.
  for (uint32_t n = 0; n < 500; n += 7) index_.withdraw(made[n], kHigh + n);
  add(record(9999, kHigh, "new song"));
  const std::vector<uint32_t> rest = allPages(index_, search, 200);
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < 500; ++n)
    if (n <= 200 || n % 7 != 0) expected.push_back(n);
  expected.push_back(9999);
  EXPECT_EQ(seen, expected);
}

TEST_F(KeywordIndexTest, WordsAreThoseTheTokenizerGives) {
  // The words listed are exactly those of the i4_strtok loop over the same text.
  const std::string exact255(255, 'w');
  // The texts around 255 characters test the cut: exactly at the limit, at the limit with a
  // delimiter next, and one character over.
  const std::string texts[] = {"",
                               "...",
                               " lead and trail ",
                               "a,,b",
                               exact255,
                               exact255 + ".end",
                               "x" + exact255,
                               "Mixed CASE words",
                               "tab\tline\nbreak"};
  uint32_t n = 1;
  for (const std::string& text : texts) {
    add(record(n, kHigh, text.c_str()));
    std::vector<uint32_t> reference;
    // Room for 255 characters and the terminator, which sets the length at which the reference
    // loop cuts a long word.
    char word[256];
    int position = 0;
    do {
      position = i4_strtok(text.c_str(), kKeywordDelimiters, position, word, sizeof word);
      // A return of 0 means no word was found. A negative one still delivers a word, which is
      // recorded before the loop condition ends the loop.
      if (position == 0) break;
      const uint32_t h = keywordHash(word);
      if (std::find(reference.begin(), reference.end(), h) == reference.end()) reference.push_back(h);
    } while (position > 0 && reference.size() < 10);
    EXPECT_EQ(keywordsOf(n), reference) << '"' << text << '"';
    ++n;
  }
}

}  // namespace
