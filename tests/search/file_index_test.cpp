// The file and source index: sources per file hash, the file record and its
// Availability tag, departures, the high-ID visibility rule, paging and filters.
#include "server/search/file_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/file_list.h"
#include "server/records/huge_chunks.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/filter.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "support/recording_channel.h"

namespace {

constexpr uint32_t kHighA = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kHighB = 0x0200007F;  // 127.0.0.2
// Low IDs are numbers up to kMaxLowId. Their sources count in sourceCount() but not in
// highSourceCount(), and a file that has no other kind is hidden from low-ID searchers.
constexpr uint32_t kLowA = 5;
constexpr uint32_t kLowB = 6;

// The number goes into the first four bytes, where numberOf() reads it back. The fixed last byte
// keeps number 0 from giving an all-zero hash.
void fillHash(uint8_t* hash, uint32_t n) {
  std::memset(hash, 0, 16);
  std::memcpy(hash, &n, sizeof n);
  hash[15] = 0xAB;
}

// The caller gets a raw pointer from new; the tests put it in a FileList, and publishing takes it
// out again.
Meta* record(uint32_t n, uint32_t clientId, uint16_t port, const char* name) {
  Meta* meta = new Meta;
  uint8_t hash[16];
  fillHash(hash, n);
  meta->setHash(hash);
  meta->setClientId(clientId);
  meta->setPort(port);
  meta->setName(name);
  return meta;
}

class FileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillTagTable();
    // The number given here is how many scan lists a full search walks; the growth tests use 3 and
    // 1 to make the order of the results predictable.
    index_.initialise(17);
  }

  void publish(std::initializer_list<Meta*> records) {
    FileList list;
    for (Meta* m : records) list.append(m);
    index_.publish(list);
    // publish() empties the list it is given, so the records are not deleted here and must not be
    // used by the test afterwards.
    EXPECT_EQ(list.count(), 0);
  }

  // The lock is released on return, so the pointer holds only as long as nothing is published or
  // removed. Tests fetch the entry again after such a change.
  const FileEntry* entry(uint32_t n) {
    uint8_t hash[16];
    fillHash(hash, n);
    i4_read_lock guard(index_.indexLock());
    return index_.find(hash);
  }

  // The entry's record as results carry it.
  std::unique_ptr<Meta> described(uint32_t n) {
    // entry() takes and releases the lock itself before the second guard is made. The file must be
    // in the index, since the result is dereferenced without a test.
    const FileEntry* found = entry(n);
    i4_read_lock guard(index_.indexLock());
    return index_.recordOf(*found);
  }

  // Runs one page of an "everything" search and gives the number of records.
  int page(Search& search, uint32_t searcher, int32_t max = 200) {
    FoundFiles results;
    i4_read_lock guard(index_.indexLock());
    // The Search remembers where the page stopped, so calling page() again with the same object
    // continues the scan and a new object starts it over.
    index_.search(search, results, max, searcher);
    return static_cast<int>(results.size());
  }

  FileIndex index_;
};

TEST_F(FileIndexTest, SecondPublisherAddsSourceAndKeepsFirstRecord) {
  // Two clients publish one hash. The first record gives the name, ID and port of the description;
  // the second adds a source and raises the Availability value to 2, while its own name is
  // dropped.
  publish({record(1, kHighA, 4662, "first.mp3")});
  publish({record(1, kHighB, 4663, "second.mp3")});

  const FileEntry* e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sourceCount(), 2);
  EXPECT_EQ(e->highSourceCount(), 2);
  EXPECT_EQ(described(1)->clientId(), kHighA);
  EXPECT_EQ(described(1)->port(), 4662);
  EXPECT_STREQ(static_cast<const char*>(described(1)->getTagValue(tagIdText(kTagName))), "first.mp3");
  EXPECT_EQ(described(1)->getIntTag(tagIdText(kTagAvailability)), 2);
  // fileCount() counts publications, not distinct hashes: one file with two sources counts 2.
  EXPECT_EQ(index_.fileCount(), 2);

  // Sources in publication order.
  EXPECT_EQ(e->source(0).clientId, kHighA);
  EXPECT_EQ(e->source(1).clientId, kHighB);
  EXPECT_EQ(e->source(1).port, 4663);
}

// Sources grow past the entry into a block of their own and shrink back as they
// leave in an order of their own: after each departure the sources left keep their
// publication order, the counts and the high-ID mark follow, and so does the
// description's Availability.
TEST_F(FileIndexTest, SourcesAndTheirCountsFollowEveryDeparture) {
  std::vector<Source> model;
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t id = i % 3 == 0 ? kHighA + (i << 24) : 100 + i;  // every third a high ID
    const uint16_t port = static_cast<uint16_t>(4000 + i);
    publish({record(1, id, port, "shared")});
    model.push_back(Source{id, port});
  }
  auto check = [&](const char* when) {
    const FileEntry* e = entry(1);
    if (model.empty()) {
      EXPECT_EQ(e, nullptr) << when;
      return;
    }
    ASSERT_NE(e, nullptr) << when;
    ASSERT_EQ(e->sourceCount(), static_cast<int32_t>(model.size())) << when;
    int32_t high = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(e->source(static_cast<int32_t>(i)).clientId, model[i].clientId) << when << " source " << i;
      EXPECT_EQ(e->source(static_cast<int32_t>(i)).port, model[i].port) << when << " source " << i;
      if (model[i].clientId > kMaxLowId) ++high;
    }
    EXPECT_EQ(e->highSourceCount(), high) << when;
    EXPECT_EQ(e->hasHighSource(), high > 0) << when;
    EXPECT_EQ(described(1)->getIntTag(tagIdText(kTagAvailability)), static_cast<int32_t>(model.size()))
        << when;
    EXPECT_EQ(described(1)->clientId(), model[0].clientId) << when;
    // The network form a page carries reads the count the same way.
    uint8_t bytes[512];
    i4_buffer_file out(bytes, sizeof bytes, 0);
    e->writeRecord(out);
    i4_buffer_file in(bytes, out.tell(), 0);
    Meta written;
    ASSERT_TRUE(written.fromNetwork(in)) << when;
    EXPECT_EQ(written.getIntTag(tagIdText(kTagAvailability)), static_cast<int32_t>(model.size())) << when;
    EXPECT_EQ(written.clientId(), model[0].clientId) << when;
  };
  check("published");
  // The first, one from the middle, the last, then every high one, then the rest.
  std::vector<uint32_t> leaving = {model[0].clientId, model[20].clientId, model.back().clientId};
  for (const Source& s : model)
    if (s.clientId > kMaxLowId && s.clientId != model[0].clientId) leaving.push_back(s.clientId);
  for (const Source& s : model)
    if (s.clientId <= kMaxLowId) leaving.push_back(s.clientId);
  for (uint32_t id : leaving) {
    const auto it =
        std::find_if(model.begin(), model.end(), [id](const Source& s) { return s.clientId == id; });
    if (it == model.end()) continue;
    model.erase(it);
    index_.removeClientFiles(id);
    check(("after " + std::to_string(id)).c_str());
  }
}

TEST_F(FileIndexTest, DeparturesDropSourcesAndFinallyTheEntry) {
  publish({record(1, kHighA, 4662, "shared"), record(2, kHighA, 4662, "only a"),
           record(3, kHighA, 4662, "only a too")});
  publish({record(1, kLowB, 0, "shared by b")});
  EXPECT_EQ(index_.fileCount(), 4);

  index_.removeClientFiles(kHighA);
  EXPECT_EQ(index_.fileCount(), 1);
  EXPECT_EQ(entry(2), nullptr);
  EXPECT_EQ(entry(3), nullptr);
  const FileEntry* e = entry(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->sourceCount(), 1);
  EXPECT_EQ(e->highSourceCount(), 0);
  EXPECT_EQ(described(1)->getIntTag(tagIdText(kTagAvailability)), 1);
  EXPECT_STREQ(static_cast<const char*>(described(1)->getTagValue(tagIdText(kTagName))), "shared")
      << "the first publisher's record stays the description";
  EXPECT_EQ(described(1)->clientId(), kLowB) << "but it names a source that is still there";
  EXPECT_EQ(described(1)->port(), 0);

  index_.removeClientFiles(kLowB);
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_EQ(index_.fileCount(), 0);
}

// A client publishing a file it shares already is still one source of it, counted once;
// clients not logged in all hold ID 0 and so stay a source each.
TEST_F(FileIndexTest, SameClientPublishingTwiceIsOneSourceCountedOnce) {
  publish({record(7, kLowA, 0, "x")});
  publish({record(7, kLowA, 0, "x again")});
  EXPECT_EQ(entry(7)->sourceCount(), 1);
  EXPECT_EQ(index_.fileCount(), 1);
  publish({record(8, 0, 0, "y"), record(8, 0, 0, "y")});
  EXPECT_EQ(entry(8)->sourceCount(), 2) << "ID 0 tells no two clients apart";
  index_.removeClientFiles(0);
  index_.removeClientFiles(kLowA);
  EXPECT_EQ(entry(7), nullptr);
  EXPECT_EQ(index_.fileCount(), 0);
}

TEST_F(FileIndexTest, PublisherSuppliedAvailabilityOfAnotherKindIsReplaced) {
  Meta* m = record(9, kHighA, 1, "tagged");
  // Two tags under the Availability name, neither of them an integer. Both have to make way for
  // the index's own count, or findTag() could return a tag whose value is not a number.
  m->addTag(makeTag(kTagKindHash, tagIdText(kTagAvailability), nullptr));
  m->addTag(makeTag(kTagKindString, tagIdText(kTagAvailability), "lots"));
  publish({m});
  std::unique_ptr<Meta> kept = described(9);
  MetaTag* tag = kept->findTag(tagIdText(kTagAvailability));
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->type(), kTagKindInt);
  EXPECT_EQ(*static_cast<const int32_t*>(tag->valuePtr()), 1);
}

TEST_F(FileIndexTest, LowIdSearcherSeesOnlyFilesWithAHighIdSource) {
  publish({record(1, kLowA, 0, "low only"), record(2, kHighA, 1, "high")});
  // The low-ID client publishes file 3 first, so its description begins with a low ID. The file
  // must still become visible once a high-ID source joins: visibility follows the sources, not the
  // first publisher.
  publish({record(3, kLowA, 0, "low then high")});
  publish({record(3, kHighB, 1, "low then high")});

  struct Case {
    uint32_t searcher;
    // kMaxLowId itself still counts as low and sees files 2 and 3; one above it sees file 1 as
    // well. A searcher ID of 0 is treated as low.
    int expected;
  } cases[] = {{0, 2}, {kLowB, 2}, {kMaxLowId, 2}, {kMaxLowId + 1, 3}, {kHighA, 3}};
  for (const Case& c : cases) {
    Search search;
    search.setRoot(new SN_All);
    EXPECT_EQ(page(search, c.searcher), c.expected) << "searcher " << c.searcher;
    EXPECT_EQ(search.resumeBucket(), -1);
  }
}

TEST_F(FileIndexTest, PagesResumeWithoutRepeatsOrGaps) {
  for (uint32_t i = 0; i < 450; ++i) publish({record(i, kHighA, 1, "file")});
  publish({record(1000, kHighA, 1, "other")});  // does not match
  Search search;
  // The search is limited to the name tag, so file 1000, named "other", is passed over and takes
  // no place in a page.
  search.setRoot(new SN_StringTag("file", tagIdText(kTagName)));

  std::vector<uint32_t> seen;
  int pages[3];
  int32_t pending[3];
  for (int p = 0; p < 3; ++p) {
    FoundFiles results;
    // The lock is held for one page at a time. The entries are read while it is held, and between
    // pages the Search alone carries the position.
    i4_read_lock guard(index_.indexLock());
    index_.search(search, results, 200, kHighB);
    pages[p] = static_cast<int>(results.size());
    pending[p] = search.resumeBucket();
    for (const FileEntry* found : results) {
      uint32_t id;
      std::memcpy(&id, found->hash(), 4);
      seen.push_back(id);
    }
  }
  EXPECT_EQ(pages[0], 200);
  EXPECT_EQ(pages[1], 200);
  EXPECT_EQ(pages[2], 50);
  // A resume position of 0 or more means the scan stopped at a full page; -1 means it reached the
  // end. 450 matches at 200 a page give 200, 200 and 50.
  EXPECT_GE(pending[0], 0);
  EXPECT_GE(pending[1], 0);
  EXPECT_EQ(pending[2], -1);
  // Results follow the scan lists, not the numbers, so they are sorted first. With 450 entries and
  // seen[i] == i, there can be neither a repeat nor a gap.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 450u);
  for (uint32_t i = 0; i < 450; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(FileIndexTest, ExactlyMaxMatchesLeavesAnEmptyContinuation) {
  for (uint32_t i = 0; i < 30; ++i) publish({record(i, kHighA, 1, "file")});
  Search search;
  search.setRoot(new SN_All);
  EXPECT_EQ(page(search, kHighA, 30), 30);
  // The page is full at the 30th match and the scan stops there without knowing that nothing
  // follows. Callers must therefore accept an empty page as the end of a search.
  EXPECT_GE(search.resumeBucket(), 0);
  EXPECT_EQ(page(search, kHighA, 30), 0);
  EXPECT_EQ(search.resumeBucket(), -1);
}

TEST_F(FileIndexTest, FilteredRecordsAreNotIndexedNorCounted) {
  Search* mp3 = new Search;
  mp3->setRoot(new SN_AnyString("mp3"));
  // A filter rejects what its search matches. "Song.MP3" matches "mp3" whatever the case, so it
  // gets no entry and no count, while "notes.txt" passes.
  index_.addFilter(new Filter(mp3));
  publish({record(1, kHighA, 1, "Song.MP3"), record(2, kHighA, 1, "notes.txt")});
  EXPECT_EQ(entry(1), nullptr);
  EXPECT_NE(entry(2), nullptr);
  EXPECT_EQ(index_.fileCount(), 1);
}

TEST_F(FileIndexTest, MemoryCountsDescriptionsAndLaterSourcesAndGivesThemBack) {
  // The guard ends inside the lambda, so each reading is a snapshot and the publishing and
  // removing between readings run without this thread holding the lock.
  auto bytes = [this] {
    i4_read_lock guard(index_.indexLock());
    return index_.memoryBytes();
  };
  const uint64_t empty = bytes();
  EXPECT_GT(empty, 0u) << "the tables of an empty index take room";
  publish({record(1, kHighA, 4662, "first")});
  const uint64_t one = bytes();
  EXPECT_GT(one, empty);  // the entry arena's first chunk and the description
  // With the arenas made, a file costs its description: a name 100 bytes longer costs
  // 100 bytes more.
  publish({record(2, kHighA, 4662, "short")});
  // The second file fits into the chunks the first one made, so the difference is the cost of a
  // description alone: more than the 5 characters of its name.
  const uint64_t shortName = bytes() - one;
  publish({record(3, kHighA, 4662, (std::string("short") + std::string(100, 'x')).c_str())});
  const uint64_t longName = bytes() - one - shortName;
  EXPECT_GT(shortName, 5u);
  EXPECT_EQ(longName, shortName + 100);
  // A second source of a known file costs one source.
  const uint64_t three = bytes();
  publish({record(1, kLowB, 0, "again")});
  EXPECT_EQ(bytes(), three + sizeof(Source));
  // Leaving gives the descriptions and sources back; the arenas stay. ("first" packs
  // as "short" does: the same length.)
  index_.removeClientFiles(kHighA);
  index_.removeClientFiles(kLowB);
  EXPECT_EQ(index_.fileCount(), 0);
  // After the first file the index held tables, arenas and one description of a five-letter name.
  // Taking off the cost of one such description leaves what an emptied index should hold.
  EXPECT_EQ(bytes(), one - shortName);
}

TEST_F(FileIndexTest, EmptyIndexFindsNothing) {
  uint8_t hash[16] = {};
  {
    i4_read_lock guard(index_.indexLock());
    EXPECT_EQ(index_.find(hash), nullptr);
  }
  Search search;
  search.setRoot(new SN_All);
  EXPECT_EQ(page(search, kHighA), 0);
  // Removing a client that published nothing must leave the count at 0 and not push it below.
  index_.removeClientFiles(kHighA);
  EXPECT_EQ(index_.fileCount(), 0);
}

}  // namespace

namespace {

// What a client publishing a list remembers.
Publications publishAll(FileIndex& index, std::vector<Meta*> records) {
  FileList list;
  for (Meta* m : records) list.append(m);
  Publications made;
  // The index fills made with one publication per record, in list order. withdraw() needs it
  // together with the client ID that published.
  index.publish(list, &made);
  return made;
}

// Records numbered first .. first + count - 1, all from one client and of one name.
std::vector<Meta*> manyRecords(uint32_t first, uint32_t count, uint32_t clientId, uint16_t port,
                               const char* name) {
  std::vector<Meta*> many;
  for (uint32_t n = first; n < first + count; ++n) many.push_back(record(n, clientId, port, name));
  return many;
}

// The inverse of fillHash(), for entries whose hash was made by it.
uint32_t numberOf(const FileEntry& entry) {
  uint32_t n;
  std::memcpy(&n, entry.hash(), 4);
  return n;
}

TEST(FileIndexGrowth, FullScanKeepsItsOrderAndPagesAcrossGrowth) {
  fillTagTable();
  FileIndex index;
  index.initialise(3);
  // Numbers spread over the three scan lists; the scan gives list 0, 1, 2, each in the
  // order the files entered.
  std::vector<uint32_t> entered;
  for (uint32_t n = 0; n < 60; ++n) {
    const uint32_t number = n * 7 + 1;
    publishAll(index, {record(number, kHighA, 1, "file")});
    entered.push_back(number);
  }
  const uint32_t bucketsBefore = [&] {
    i4_read_lock guard(index.indexLock());
    return index.bucketCount();
  }();
  Search search;
  search.setRoot(new SN_All);
  std::vector<uint32_t> seen;
  auto page = [&] {
    FoundFiles results;
    i4_read_lock guard(index.indexLock());
    index.search(search, results, 25, kHighB);
    for (const FileEntry* e : results) seen.push_back(numberOf(*e));
    return results.size();
  };
  EXPECT_EQ(page(), 25u);
  // Thousands more files make the table grow many times over between the pages.
  for (uint32_t n = 0; n < 5000; ++n) publishAll(index, {record(1000000 + n, kHighA, 1, "later")});
  {
    i4_read_lock guard(index.indexLock());
    EXPECT_GT(index.bucketCount(), 50 * bucketsBefore);
    EXPECT_GE(index.bucketCount() * BucketTable::kLoad, index.entryCount()) << "about three files a bucket";
  }
  while (search.resumeBucket() >= 0) page();

  // Every file seen once; the first sixty in (scan list, entering) order.
  std::vector<uint32_t> first;
  for (uint32_t list = 0; list < 3; ++list)
    for (uint32_t number : entered)
      if (number % 3 == list) first.push_back(number);
  std::vector<uint32_t> firstSeen;
  for (uint32_t n : seen)
    if (n < 1000000) firstSeen.push_back(n);
  EXPECT_EQ(firstSeen, first);
  std::vector<uint32_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a file came twice";
  // The later files that went into lists the scan had not passed yet are all there.
  const uint32_t resumedIn = first[24] % 3;
  for (uint32_t n = 0; n < 5000; ++n) {
    if ((1000000 + n) % 3 <= resumedIn) continue;
    EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), 1000000 + n)) << n;
  }
}

TEST(FileIndexGrowth, FilesLeavingBetweenPagesCauseNoGapOrRepeat) {
  fillTagTable();
  FileIndex index;
  // With a single scan list the results come in publishing order, so the expected sequence can be
  // written down directly.
  index.initialise(1);
  std::vector<Publications> made;
  // Each file gets a client ID of its own and its own publications, so that files can be withdrawn
  // one at a time.
  for (uint32_t n = 0; n < 300; ++n) made.push_back(publishAll(index, {record(n, kHighA + n, 1, "file")}));
  Search search;
  search.setRoot(new SN_All);
  std::vector<uint32_t> seen;
  auto page = [&] {
    FoundFiles results;
    i4_read_lock guard(index.indexLock());
    index.search(search, results, 100, kHighB);
    for (const FileEntry* e : results) seen.push_back(numberOf(*e));
  };
  page();
  ASSERT_EQ(seen.back(), 99u);
  // Files already returned and files still to come leave.
  for (uint32_t n : {10u, 50u, 99u, 150u, 250u}) index.withdraw(made[n], kHighA + n);
  page();
  // Of the 200 files still to come two have left, so the second page gives 100 and the third 98,
  // which is short of a full page and ends the search.
  page();
  EXPECT_EQ(search.resumeBucket(), -1);
  // Files 10, 50 and 99 remain in the expected list because they were returned before they left;
  // 150 and 250 left before the scan reached them.
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < 300; ++n)
    if (n >= 100 ? n != 150 && n != 250 : true) expected.push_back(n);
  EXPECT_EQ(seen, expected);
}

// Every chunk the arrays grow into while publishing was asked for a step ahead, so none
// is mapped and cleared under the index lock, where it would stall every search.
TEST(FileIndexGrowth, ChunksGrownIntoArePreparedBeforeTheLock) {
  fillTagTable();
  FileIndex index;
  index.initialise(17);
  const uint64_t before = HugeChunks::freshMaps();
  const Publications published = publishAll(index, manyRecords(100, 3 * FileIndex::kEntriesPerChunk, kHighA,
                                                               1, "many"));  // three chunks of entries
  EXPECT_EQ(HugeChunks::freshMaps(), before);
  EXPECT_EQ(index.fileCount(), 3 * FileIndex::kEntriesPerChunk);
  index.withdraw(published, kHighA);
}

TEST(FileIndexWithdraw, TakesExactlyWhatWasPublished) {
  fillTagTable();
  FileIndex index;
  index.initialise(17);
  const Publications a = publishAll(index, {record(1, kHighA, 1, "shared"), record(2, kHighA, 1, "a only"),
                                            record(1, kHighA, 1, "shared again")});
  const Publications b = publishAll(index, {record(1, kHighB, 2, "shared")});
  EXPECT_EQ(index.fileCount(), 3) << "the file a shares twice is one source of it";

  index.withdraw(a, kHighA);
  EXPECT_EQ(index.fileCount(), 1);
  {
    i4_read_lock guard(index.indexLock());
    uint8_t hash[16];
    fillHash(hash, 2);
    EXPECT_EQ(index.find(hash), nullptr);
    fillHash(hash, 1);
    const FileEntry* shared = index.find(hash);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->sourceCount(), 1);
    EXPECT_EQ(shared->source(0).clientId, kHighB);
  }
  // Withdrawn again, or by another ID, nothing more goes.
  index.withdraw(a, kHighA);
  index.withdraw(b, kHighA);
  EXPECT_EQ(index.fileCount(), 1);
  // A slot reused by another file is not touched by a stale publication.
  index.withdraw(b, kHighB);
  const Publications c = publishAll(index, {record(3, kHighB, 2, "new")});
  index.withdraw(b, kHighB);
  EXPECT_EQ(index.fileCount(), 1);
  index.withdraw(c, kHighB);
  EXPECT_EQ(index.fileCount(), 0);
  i4_read_lock guard(index.indexLock());
  EXPECT_EQ(index.entryCount(), 0u);
}

TEST(FileIndexWithdraw, ArenaChunksEmptiedByADepartureAreGivenBack) {
  fillTagTable();
  FileIndex index;
  index.initialise(17);
  auto bytes = [&index] {
    i4_read_lock guard(index.indexLock());
    return index.memoryBytes();
  };
  const Publications stays = publishAll(index, {record(1, kHighA, 1, "stays")});
  const uint64_t before = bytes();
  const Publications leaves =
      publishAll(index, manyRecords(100, 3 * FileIndex::kEntriesPerChunk, kHighB, 2, "leaves"));
  const uint64_t full = bytes();
  index.withdraw(leaves, kHighB);
  // What stays of the departure is the grown hash table, not the entries' arena
  // (three chunks of 32,768 entries).
  EXPECT_LT(bytes() - before, (full - before) / 4);
  EXPECT_EQ(index.fileCount(), 1);
  // A stale publication past the arena's end is ignored; new files take slots again.
  index.withdraw(leaves, kHighB);
  const Publications later =
      publishAll(index, {record(200000, kHighB, 2, "later"), record(200001, kHighB, 2, "later")});
  EXPECT_EQ(index.fileCount(), 3);
  index.withdraw(leaves, kHighB);
  EXPECT_EQ(index.fileCount(), 3);
  index.withdraw(later, kHighB);
  index.withdraw(stays, kHighA);
  EXPECT_EQ(index.fileCount(), 0);
}

TEST(FileIndexWithdraw, ChunksGivenBackHalfwayThroughADepartureEndItCleanly) {
  // The newest files leave first, so the arena's last chunk is given back while the
  // departure still has publications to go, some of them (repeated) past the new end.
  fillTagTable();
  FileIndex index;
  index.initialise(17);
  const Publications published =
      publishAll(index, manyRecords(100, 2 * FileIndex::kEntriesPerChunk, kHighB, 2, "leaves"));
  Publications newestFirst(published.rbegin(), published.rend());
  const Publications lastChunk(newestFirst.begin(), newestFirst.begin() + FileIndex::kEntriesPerChunk);
  newestFirst.insert(newestFirst.begin() + FileIndex::kEntriesPerChunk, lastChunk.begin(),
                     lastChunk.begin() + 40);
  index.withdraw(newestFirst, kHighB);
  EXPECT_EQ(index.fileCount(), 0);
  i4_read_lock guard(index.indexLock());
  EXPECT_EQ(index.entryCount(), 0u);
}

TEST(FileIndexWithdraw, ResultsNameASourceThatIsStillThere) {
  fillTagTable();
  FileIndex index;
  index.initialise(17);
  const Publications first = publishAll(index, {record(1, kHighA, 4662, "movie")});
  publishAll(index, {record(1, kHighB, 4700, "movie")});
  // The client that supplied the description leaves, so the stored ID and port no longer name a
  // source of the file.
  index.withdraw(first, kHighA);

  Search search;
  search.setRoot(new SN_All);
  FoundFiles results;
  // The guard lives to the end of the test because results holds pointers to entries of the index,
  // and writeRecord() reads through one of them.
  i4_read_lock guard(index.indexLock());
  index.search(search, results, 10, kHighB);
  ASSERT_EQ(results.size(), 1u);
  uint8_t bytes[256];
  i4_buffer_file out(bytes, sizeof bytes, 0);
  results[0]->writeRecord(out);
  uint32_t id;
  uint16_t port;
  // A written record starts with the 16-byte hash, followed by the client ID in four bytes at 16
  // and the port in two bytes at 20.
  std::memcpy(&id, bytes + 16, 4);
  std::memcpy(&port, bytes + 20, 2);
  EXPECT_EQ(id, kHighB);
  EXPECT_EQ(port, 4700);
}

// Searches on several threads while others publish and withdraw (run under
// ThreadSanitizer too): every page holds only matching, live files, each once.
TEST(FileIndexConcurrency, SearchesRunBesidePublishingAndDepartures) {
  fillTagTable();
  KeywordIndex index;
  index.initialise(7);
  for (uint32_t n = 0; n < 500; ++n) publishAll(index, {record(n, kHighA, 1, "steady song")});
  std::atomic<bool> stop{false};
  std::atomic<int> pages{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (uint32_t round = 0; !stop; ++round) {
        const uint32_t base = 100000 * (w + 1) + (round % 50) * 20;
        std::vector<Meta*> files;
        for (uint32_t i = 0; i < 20; ++i) files.push_back(record(base + i, kHighB + w, 1, "churn song"));
        const Publications made = publishAll(index, files);
        index.withdraw(made, kHighB + w);
      }
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&, r] {
      while (!stop) {
        Search search;
        search.setRoot(new SN_AnyString(r == 0 ? "song" : r == 1 ? "steady song" : "churn"));
        do {
          FoundFiles results;
          i4_read_lock guard(index.indexLock());
          index.search(search, results, 50, kHighA);
          std::vector<uint32_t> numbers;
          for (const FileEntry* e : results) {
            EXPECT_TRUE(e->live());
            EXPECT_TRUE(search.matchesPacked(e->record()->tags(e->sourceCount())));
            numbers.push_back(numberOf(*e));
          }
          std::sort(numbers.begin(), numbers.end());
          EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
        } while (search.resumeBucket() >= 0);
        ++pages;
      }
    });
  while (pages < 200) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(index.fileCount(), 500);
}

}  // namespace

namespace {

// Wire pieces of a record list, by hand, so that odd records can be written.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string text(const std::string& t) { return le16(static_cast<uint16_t>(t.size())) + t; }
std::string stringTag(const std::string& name, const std::string& value) {
  return "\x02" + text(name) + text(value);
}
std::string intTag(const std::string& name, int32_t value) {
  return "\x03" + text(name) + le32(static_cast<uint32_t>(value));
}
std::string hashTag(const std::string& name) { return "\x01" + text(name) + std::string(16, '\x5A'); }
std::string wireRecord(uint8_t key, const std::vector<std::string>& tags) {
  std::string r(16, static_cast<char>(key));
  r += le32(0x0A0B0C0D) + le16(7);  // replaced by the publisher's ID and port
  r += le32(static_cast<uint32_t>(tags.size()));
  for (const std::string& t : tags) r += t;
  return r;
}
std::string wireList(const std::vector<std::string>& records) {
  std::string list = le32(static_cast<uint32_t>(records.size()));
  for (const std::string& r : records) list += r;
  return list;
}

// What an index holds of a file, in the bytes results carry, with its words.
std::string heldBytes(KeywordIndex& index, uint8_t key) {
  uint8_t hash[16];
  std::memset(hash, key, sizeof hash);
  i4_read_lock guard(index.indexLock());
  const FileEntry* entry = index.find(hash);
  // A missing file gives a text of its own, so a file held by one index and absent from the other
  // shows up as a difference.
  if (!entry) return "(none)";
  uint8_t bytes[4096];
  i4_buffer_file out(bytes, sizeof bytes, 0);
  entry->writeRecord(out);
  // Only the bytes up to tell() were written; the rest of the buffer is uninitialised and must
  // stay out of the comparison.
  std::string held(reinterpret_cast<const char*>(bytes), out.tell());
  // The words are added in the order the index gives them, so two indexes compare equal only when
  // both the words and their order agree.
  for (uint32_t word : index.keywordsOf(*entry)) held += "|" + std::to_string(word);
  return held + "|sources " + std::to_string(entry->sourceCount());
}

TEST(FileIndexOffer, ReadStraightFromTheWireAsTheRecordListWouldBe) {
  fillTagTable();
  const std::string name(1, '\x01');
  const std::string avail(1, '\x15');
  const std::vector<std::string> records = {
      wireRecord(1, {stringTag(name, "The_Best-Song (live).MP3"), intTag(std::string(1, '\x02'), 4000)}),
      wireRecord(2, {stringTag("n", "nameless one"), stringTag("", "empty name"), hashTag("h"),
                     stringTag(name, "")}),
      wireRecord(3, {stringTag(name, std::string("cut\0here", 8)), stringTag(std::string("ab\0cd", 5), "x")}),
      wireRecord(4, {stringTag(avail, "lots"), hashTag(avail), intTag(avail, 9), stringTag(avail, "after")}),
      wireRecord(5, {stringTag(name, std::string(300, 'w') + " tail"), stringTag("Long tag name", "v")}),
      wireRecord(1, {stringTag(name, "second source of one")}),
      wireRecord(6, {}),
  };
  const std::string offer = wireList(records);

  KeywordIndex viaRecords;
  KeywordIndex viaWire;
  viaRecords.initialise(17);
  viaWire.initialise(17);
  {
    std::string bytes = offer;
    i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    FileList list;
    ASSERT_TRUE(list.fromNetwork(in));
    list.setSource(kHighA, 4662);
    viaRecords.publish(list);
  }
  std::string bytes = offer;
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  Publications made;
  ASSERT_TRUE(viaWire.publishOffer(in, kHighA, 4662, &made));
  EXPECT_EQ(made.size(), records.size() - 1) << "the file offered twice is one source";
  EXPECT_EQ(viaWire.fileCount(), viaRecords.fileCount());
  for (uint8_t key = 1; key <= 6; ++key)
    EXPECT_EQ(heldBytes(viaWire, key), heldBytes(viaRecords, key)) << int(key);
  viaWire.withdraw(made, kHighA);
  EXPECT_EQ(viaWire.fileCount(), 0);
}

// An offer keeps every whole record before the end of its frame and skips a record it
// cannot take whose end is known; only one whose first record cannot be delimited is
// refused, and then with exactly the messages of the record list's own reader.
TEST(FileIndexOffer, WholeRecordsAreKeptAndOnlyAnUndelimitedOfferIsRefused) {
  fillTagTable();
  const std::string good = wireRecord(1, {stringTag(std::string(1, '\x01'), "fine")});
  const std::string other = wireRecord(4, {stringTag(std::string(1, '\x01'), "other")});
  const std::string badKind = wireRecord(2, {"\x07" + text("x") + le32(1)});
  const std::string wide = wireRecord(5, {"\x0B" + text("\x02") + le32(1) + le32(1)});
  struct Case {
    const char* what;
    std::string offer;
    bool read;
    int32_t files;
    bool cutShort, damaged;
    size_t refused;
  } const cases[] = {
      {"fewer records than counted", le32(3) + good, true, 1, true, false, 0},
      {"a count and no record", le32(1), true, 0, true, false, 0},
      {"a later record of a kind nobody knows", wireList({good, badKind, other}), true, 1, false, true, 0},
      {"cut inside a later record", wireList({good, other}).substr(0, good.size() + 10), true, 1, false, true,
       0},
      {"a 64-bit tag while large files are off", wireList({wide, good}), true, 1, false, false, 1},
      {"the first record of a kind nobody knows", wireList({badKind, good}), false, 0, false, false, 0},
      {"cut inside the first record", wireList({good}).substr(0, 30), false, 0, false, false, 0},
      {"cut inside the count", std::string("\x01\x00", 2), false, 0, false, false, 0},
      {"a text of the length 0xFFFF", wireList({wireRecord(3, {"\x02" + le16(0xFFFF)})}), false, 0, false,
       false, 0},
  };
  for (const Case& c : cases) {
    std::vector<RecordingChannel::Entry> printed[2];
    bool read[2];
    for (int path = 0; path < 2; ++path) {
      RecordingChannel channel;
      ScopedChannel scope(&channel);
      KeywordIndex index;
      index.initialise(17);
      std::string bytes = c.offer;
      i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      if (path == 0) {
        FileList list;
        read[0] = list.fromNetwork(in);
        list.deleteAll();
      } else {
        FileIndex::OfferLimits limits;
        read[1] = index.publishOffer(in, kHighA, 1, nullptr, &limits);
        EXPECT_EQ(index.fileCount(), c.files) << c.what;
        EXPECT_EQ(limits.cutShort, c.cutShort) << c.what;
        EXPECT_EQ(limits.damaged, c.damaged) << c.what;
        EXPECT_EQ(limits.refused, c.refused) << c.what;
      }
      printed[path] = channel.entries();
    }
    EXPECT_EQ(read[1], c.read) << c.what;
    if (c.read) continue;
    ASSERT_EQ(printed[1].size(), printed[0].size()) << c.what;
    for (size_t i = 0; i < printed[0].size(); ++i) {
      EXPECT_EQ(printed[1][i].kind, printed[0][i].kind) << c.what;
      EXPECT_EQ(printed[1][i].text, printed[0][i].text) << c.what;
    }
  }
}

// With large files on, both size forms are taken and kept as they came; a record that
// only a client taking large files can read is marked so, and left out of the results
// of searches by others.
TEST(FileIndexOffer, LargeFilesKeepTheirFormAndReachOnlyThoseWhoTakeThem) {
  fillTagTable();
  setLargeFileTags(true);
  const std::string size(1, '\x02');
  const std::string high(1, '\x3A');
  const std::string name(1, '\x01');
  const std::string wide =
      wireRecord(1, {stringTag(name, "film a"), "\x0B" + text(size) + le32(1) + le32(1)});
  const std::string pair = wireRecord(2, {stringTag(name, "film b"), intTag(size, 1), intTag(high, 1)});
  const std::string zeroHigh = wireRecord(3, {stringTag(name, "film c"), intTag(size, 7), intTag(high, 0)});
  KeywordIndex index;
  index.initialise(17);
  std::string bytes = wireList({wide, pair, zeroHigh});
  i4_buffer_file in(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  ASSERT_TRUE(index.publishOffer(in, kHighA, 1));
  for (bool takes : {true, false}) {
    Search search;
    search.setRoot(new SN_AnyString("film"));
    search.setTakesLargeFiles(takes);
    FoundFiles found;
    i4_read_lock guard(index.indexLock());
    index.search(search, found, 200, kHighA);
    std::vector<uint8_t> keys;
    for (const FileEntry* entry : found) keys.push_back(entry->hash()[0]);
    EXPECT_EQ(keys, takes ? std::vector<uint8_t>({1, 2, 3}) : std::vector<uint8_t>({3})) << takes;
  }
  // The 64-bit tag is written back as it came.
  const std::string held = heldBytes(index, 1);
  EXPECT_NE(held.find("\x0B" + text(size) + le32(1) + le32(1)), std::string::npos);
  setLargeFileTags(false);
}

}  // namespace
