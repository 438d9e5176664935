// FileIndex and KeywordIndex against a plain model of what they hold: long seeded runs
// of offers, departures, paged searches and source look-ups by a mix of high- and
// low-ID clients, every answer compared with what the model says it must be.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/file_index.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"

namespace {

// The words names are made of, and how often each is drawn. Some stand inside others
// ("song" in "songs", "gold" in "golden"), so a search word that is no listed word of a
// file may still stand in its name. "song" is common and "gold" rare, so that in the
// long run the keyword index finds a list shorter than that of "song" to walk.
struct Word {
  const char* text;
  int weight;
};
const Word kVocabulary[] = {{"song", 8}, {"songs", 1}, {"live", 4}, {"alive", 1}, {"gold", 1}, {"golden", 1},
                            {"mp3", 6},  {"best", 4},  {"the", 6},  {"of", 4},    {"rock", 2}, {"rocks", 1},
                            {"a", 4},    {"remix", 1}, {"demo", 1}, {"film", 1}};
constexpr int kSong = 0;
constexpr size_t kVocabularySize = std::size(kVocabulary);
// Search words that are no word of any name, only parts of some (or of none).
const char* const kParts[] = {"ol", "ong", "ve", "oc", "zzz"};
// What joins the words of a name (all of them keyword delimiters; blanks most often).
const char kJoins[] = "   _-.()";

constexpr uint32_t kClients = 20;
constexpr uint32_t kScanLists = 7;  // the index starts with this many buckets
// Word lists longer than this make the keyword index look for a shorter one to walk.
constexpr uint32_t kShortList = 1024;

// One run: a seed, its steps, the pool of file hashes offers draw from, the most
// records an offer holds, and the page sizes searches ask for.
struct RunCase {
  const char* name;
  uint32_t seed;
  int steps;
  uint32_t hashes;
  uint32_t mostRecords;
  std::vector<int32_t> pageSizes;
  bool longLists;  // the run must reach word lists past kShortList
};

const RunCase kRuns[] = {
    {"seed1", 1, 3000, 60, 20, {1, 2, 5, 200}, false},  // few files, each shared by many
    {"seed2", 5150, 3000, 200, 20, {1, 3, 7, 200}, false},
    {"seed3", 20240611, 3000, 400, 20, {2, 10, 200}, false},
    {"longLists", 77, 800, 2500, 200, {50, 200, 1000}, true},
};

struct Param {
  bool keyword;
  RunCase run;
};

void PrintTo(const Param& p, std::ostream* out) {
  *out << (p.keyword ? "keyword" : "plain") << " index, " << p.run.name << " (seed " << p.run.seed << ")";
}

// The hash of pool file n: its first four bytes (which pick the scan list) spread, the
// next four the number itself.
uint32_t spread(uint32_t n) { return n * 2654435761u; }

void hashOf(uint32_t n, uint8_t* hash) {
  for (int i = 0; i < 4; ++i) {
    hash[i] = static_cast<uint8_t>(spread(n) >> (8 * i));
    hash[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  }
  std::memset(hash + 8, 0xA5, 8);
}

uint32_t numberOf(const uint8_t* hash) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(hash[4 + i]) << (8 * i);
  return n;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putText(std::string& out, const std::string& text) {
  put16(out, static_cast<uint16_t>(text.size()));
  out += text;
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The word of the vocabulary, or -1 for a part.
int wordOf(const std::string& text) {
  for (size_t i = 0; i < kVocabularySize; ++i)
    if (text == kVocabulary[i].text) return static_cast<int>(i);
  return -1;
}

// What the model holds of one file of the pool.
struct ModelFile {
  bool live = false;
  std::string name;    // the first record's, as published
  std::string folded;  // in small letters, as searches compare
  bool hasSize = false;
  int32_t size = 0;
  std::vector<Source> sources;  // in publication order
  int32_t highSources = 0;
  uint64_t entered = 0;     // larger is later
  std::vector<int> listed;  // the words the keyword index lists it under

  bool contains(const std::string& text) const { return folded.find(text) != std::string::npos; }
  bool lists(int word) const { return std::find(listed.begin(), listed.end(), word) != listed.end(); }
};

bool compares(uint32_t op, int32_t value, int32_t operand) {
  switch (op) {
    case kCmpEqual:
      return value == operand;
    case kCmpGreater:
      return value > operand;
    case kCmpLess:
      return value < operand;
    case kCmpGreaterEqual:
      return value >= operand;
    case kCmpLessEqual:
      return value <= operand;
    default:
      return value != operand;
  }
}

// The trees searches are made of, as a client builds them, and what each matches.
enum Shape { kAll, kWord, kWords, kWordAndSize, kPhrase, kNameTag, kAndNot, kEither, kShapes };

struct Query {
  Shape shape = kAll;
  std::vector<std::string> words;
  std::string phrase;  // kPhrase: the first two words as one text
  uint32_t op = kCmpEqual;
  int32_t value = 0;

  SearchNode* tree() const {
    auto word = [this](size_t i) { return new SN_AnyString(words[i].c_str()); };
    switch (shape) {
      case kAll:
        return new SN_All;
      case kWord:
        return word(0);
      case kWords: {
        SearchNode* node = word(0);  // and-ed to the left
        for (size_t i = 1; i < words.size(); ++i) node = new SN_Bool(node, word(i), kBoolAnd);
        return node;
      }
      case kWordAndSize:
        return new SN_Bool(word(0), new SN_IntTagCompare(value, tagIdText(kTagSize), op), kBoolAnd);
      case kPhrase:
        return new SN_AnyString(phrase.c_str());
      case kNameTag:
        return new SN_StringTag(words[0].c_str(), tagIdText(kTagName));
      case kAndNot:
        return new SN_Bool(new SN_Bool(word(0), word(2), kBoolAndNot), word(1), kBoolAnd);
      default:
        return new SN_Bool(word(0), word(1), kBoolOr);
    }
  }
  // Whether the tree gives up a keyword: the keyword index then walks that word's list.
  bool keyworded() const {
    return shape == kWord || shape == kWords || shape == kWordAndSize || shape == kPhrase || shape == kAndNot;
  }
  const std::string& keyword() const { return shape == kAndNot ? words[1] : words[0]; }
  // Whether words other than the keyword must stand in every match.
  bool moreWords() const { return shape == kWords || shape == kPhrase || shape == kAndNot; }

  // byKeyword: the keyword must be a listed word of the file and the rest of the tree
  // (what taking the keyword leaves) must match; otherwise the whole tree must, a word
  // matching any part of the name.
  bool matches(const ModelFile& f, bool byKeyword) const {
    auto keyed = [&] { return byKeyword ? f.lists(wordOf(keyword())) : f.contains(keyword()); };
    switch (shape) {
      case kAll:
        return true;
      case kWord:
        return keyed();
      case kWords:
        return keyed() && std::all_of(words.begin() + 1, words.end(),
                                      [&](const std::string& w) { return f.contains(w); });
      case kWordAndSize:
        return keyed() && f.hasSize && compares(op, f.size, value);
      case kPhrase:
        return byKeyword ? keyed() && f.contains(words[1]) : f.contains(phrase);
      case kNameTag:
        return f.contains(words[0]);
      case kAndNot:
        return f.contains(words[0]) && !f.contains(words[2]) && keyed();
      default:
        return f.contains(words[0]) || f.contains(words[1]);
    }
  }
};

// What a page gave of one result, read while the index was locked.
struct Found {
  uint32_t number = 0;
  bool known = false;  // the hash is that of pool file number
  bool live = false;
  Source named{0, 0};            // the ID and port the result record carries
  std::unique_ptr<Meta> record;  // the first result of a page only
};

class IndexModelTest : public ::testing::TestWithParam<Param> {
 protected:
  struct Client {
    uint32_t id;
    uint16_t port;
    Publications made;  // what its offers filed, withdrawn when it leaves
  };

  void SetUp() override {
    fillTagTable();
    keyword_ = GetParam().keyword;
    run_ = &GetParam().run;
    if (keyword_)
      index_ = std::make_unique<KeywordIndex>();
    else
      index_ = std::make_unique<FileIndex>();
    index_->initialise(kScanLists);
    rng_.seed(run_->seed);
    files_.resize(run_->hashes);
    listedWords_.assign(kVocabularySize, 0);
    for (size_t i = 0; i < kVocabularySize; ++i)
      wordTable_.insert(wordTable_.end(), kVocabulary[i].weight, static_cast<int>(i));
    for (uint32_t i = 0; i < kClients; ++i) {
      // Even clients have high IDs, the first of them just above the last low ID; odd
      // ones low IDs, the first of them the last low ID itself.
      const uint32_t id = i % 2 == 0 ? kMaxLowId + 1 + (i / 2) * 0x01000000u : i == 1 ? kMaxLowId : i;
      clients_.push_back(Client{id, static_cast<uint16_t>(rng_()), {}});
    }
  }

  std::string where() const {
    return std::string(keyword_ ? "keyword" : "plain") + " index, seed " + std::to_string(run_->seed) +
           ", step " + std::to_string(step_) + " (" + op_ + ")";
  }

  uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string anyWord() {
    if (pick(5) == 0) return kParts[pick(std::size(kParts))];
    return kVocabulary[pick(kVocabularySize)].text;
  }

  int32_t sizeValue() { return static_cast<int32_t>(pick(45)) * 25 - 100; }

  // --- the model ---

  void enter(uint32_t n, const std::string& name, const std::vector<int>& words, bool hasSize, int32_t size) {
    ModelFile& f = files_[n];
    f.live = true;
    f.name = name;
    f.folded = name;
    for (char& c : f.folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.hasSize = hasSize;
    f.size = size;
    f.sources.clear();
    f.highSources = 0;
    f.entered = ++entered_;
    // The first ten distinct words, fixed as the file enters.
    f.listed.clear();
    for (int w : words)
      if (!f.lists(w) && f.listed.size() < static_cast<size_t>(KeywordIndex::kMaxKeywords))
        f.listed.push_back(w);
    for (int w : f.listed) ++listedWords_[w];
    ++liveFiles_;
  }

  void leave(uint32_t n) {
    ModelFile& f = files_[n];
    f.live = false;
    for (int w : f.listed) --listedWords_[w];
    --liveFiles_;
  }

  // --- the operations ---

  void publish() {
    Client& client = clients_[pick(kClients)];
    const uint32_t count = 1 + pick(run_->mostRecords);
    struct Record {
      uint32_t number;
      std::string name;
      std::vector<int> words;
      bool hasSize;
      int32_t size;
    };
    std::vector<Record> records(count);
    std::string offer;
    put32(offer, count);
    for (Record& rec : records) {
      rec.number = pick(run_->hashes);
      rec.hasSize = pick(10) != 0;
      rec.size = sizeValue();
      const uint32_t wordCount = pick(10) < 7 ? 1 + pick(4) : 5 + pick(8);
      if (pick(8) == 0) rec.name += '(';
      for (uint32_t i = 0; i < wordCount; ++i) {
        const int w = i == 0 && pick(2) == 0 ? kSong : wordTable_[pick(wordTable_.size())];
        if (i > 0) rec.name += kJoins[pick(sizeof kJoins - 1)];
        std::string text = kVocabulary[w].text;
        auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
        const uint32_t style = pick(4);  // small letters (twice as often), capitalised, or capitals
        if (style == 2) text[0] = upper(text[0]);
        if (style == 3) std::transform(text.begin(), text.end(), text.begin(), upper);
        rec.name += text;
        rec.words.push_back(w);
      }
      uint8_t hash[16];
      hashOf(rec.number, hash);
      offer.append(reinterpret_cast<const char*>(hash), 16);
      put32(offer, 0x0A0B0C0D);  // the ID and port sent are replaced by the publisher's
      put16(offer, 7);
      put32(offer, rec.hasSize ? 2 : 1);
      offer += '\x02';
      putText(offer, std::string(1, static_cast<char>(kTagName)));
      putText(offer, rec.name);
      if (rec.hasSize) {
        offer += '\x03';
        putText(offer, std::string(1, static_cast<char>(kTagSize)));
        put32(offer, static_cast<uint32_t>(rec.size));
      }
    }
    op_ = "offer of " + std::to_string(count) + " by " + hex(client.id);

    i4_buffer_file in(offer.data(), static_cast<uint32_t>(offer.size()), 0);
    Publications made;
    EXPECT_TRUE(index_->publishOffer(in, client.id, client.port, &made)) << where();
    client.made.insert(client.made.end(), made.begin(), made.end());

    // A client that shares a file already stays one source of it.
    size_t sources = 0;
    for (const Record& rec : records) {
      ModelFile& f = files_[rec.number];
      if (!f.live) enter(rec.number, rec.name, rec.words, rec.hasSize, rec.size);
      const bool shares = std::any_of(f.sources.begin(), f.sources.end(),
                                      [&](const Source& s) { return s.clientId == client.id; });
      if (shares) continue;
      ++sources;
      f.sources.push_back(Source{client.id, client.port});
      if (client.id > kMaxLowId) ++f.highSources;
      ++publications_;
    }
    EXPECT_EQ(made.size(), sources) << where() << ": a publication for every source made";
  }

  void depart(Client& client) {
    op_ = "departure of " + hex(client.id) + " with " + std::to_string(client.made.size()) + " publications";
    index_->withdraw(client.made, client.id);
    for (uint32_t n = 0; n < files_.size(); ++n) {
      ModelFile& f = files_[n];
      if (!f.live) continue;
      const auto gone = std::remove_if(f.sources.begin(), f.sources.end(),
                                       [&](const Source& s) { return s.clientId == client.id; });
      const auto removed = std::distance(gone, f.sources.end());
      if (removed == 0) continue;
      f.sources.erase(gone, f.sources.end());
      publications_ -= removed;
      if (client.id > kMaxLowId) f.highSources -= static_cast<int32_t>(removed);
      if (f.sources.empty()) leave(n);
    }
    client.made.clear();
    client.port = static_cast<uint16_t>(rng_());  // it comes back on another port
  }

  // The record a result or a look-up gave: the first record published, naming the
  // first remaining source, its Availability the number of sources.
  void checkRecord(Meta& record, uint32_t n, const char* what) {
    const ModelFile& f = files_[n];
    auto about = [&] { return where() + ": " + what + " of file " + std::to_string(n); };
    uint8_t hash[16];
    hashOf(n, hash);
    EXPECT_EQ(std::memcmp(record.hash(), hash, 16), 0) << about();
    EXPECT_EQ(record.clientId(), f.sources[0].clientId) << about();
    EXPECT_EQ(record.port(), f.sources[0].port) << about();
    const char* name = static_cast<const char*>(record.getTagValue(tagIdText(kTagName)));
    EXPECT_EQ(std::string(name ? name : "(none)"), f.name) << about();
    MetaTag* size = record.findTag(tagIdText(kTagSize));
    EXPECT_EQ(size != nullptr, f.hasSize) << about();
    if (size && f.hasSize) {
      EXPECT_EQ(size->type(), kTagKindInt) << about();
      EXPECT_EQ(*static_cast<const int32_t*>(size->valuePtr()), f.size) << about();
    }
    EXPECT_EQ(record.getIntTag(tagIdText(kTagAvailability)), static_cast<int32_t>(f.sources.size()))
        << about();
  }

  void find() {
    const uint32_t n = pick(run_->hashes);
    op_ = "sources of file " + std::to_string(n);
    uint8_t hash[16];
    hashOf(n, hash);
    bool found = false;
    int32_t high = 0;
    std::vector<Source> sources;
    std::unique_ptr<Meta> record;
    {
      i4_read_lock guard(index_->indexLock());
      if (const FileEntry* entry = index_->find(hash)) {
        found = true;
        high = entry->highSourceCount();
        for (int32_t i = 0; i < entry->sourceCount(); ++i) sources.push_back(entry->source(i));
        record = index_->recordOf(*entry);
      }
    }
    const ModelFile& f = files_[n];
    ASSERT_EQ(found, f.live) << where();
    if (!found) return;
    std::string got, wanted;
    for (const Source& s : sources) got += hex(s.clientId) + ":" + std::to_string(s.port) + " ";
    for (const Source& s : f.sources) wanted += hex(s.clientId) + ":" + std::to_string(s.port) + " ";
    EXPECT_EQ(got, wanted) << where() << ": sources in publication order";
    EXPECT_EQ(high, f.highSources) << where();
    checkRecord(*record, n, "the record");
  }

  Query randomQuery() {
    Query q;
    q.shape = static_cast<Shape>(pick(kShapes));
    const size_t words = q.shape == kAll ? 0 : q.shape == kWords ? 2 + pick(2) : q.shape == kAndNot ? 3 : 2;
    for (size_t i = 0; i < words; ++i) q.words.push_back(anyWord());
    // The keyword is "song" half the time: its list is the long one.
    if (words > 0 && pick(2) == 0) q.words[q.shape == kAndNot ? 1 : 0] = kVocabulary[kSong].text;
    if (q.shape == kPhrase) q.phrase = q.words[0] + " " + q.words[1];
    q.op = pick(6);
    q.value = sizeValue();
    return q;
  }

  // One page of search, read while the index is locked.
  std::vector<Found> page(Search& search, int32_t max, uint32_t searcher) {
    std::vector<Found> found;
    i4_read_lock guard(index_->indexLock());
    FoundFiles results;
    index_->search(search, results, max, searcher);
    found.reserve(results.size());
    for (const FileEntry* entry : results) {
      Found f;
      f.number = numberOf(entry->hash());
      uint8_t hash[16];
      hashOf(f.number, hash);
      f.known = f.number < files_.size() && std::memcmp(hash, entry->hash(), 16) == 0;
      f.live = entry->live();
      uint8_t bytes[1024];
      i4_buffer_file out(bytes, sizeof bytes, 0);
      entry->writeRecord(out);
      std::memcpy(&f.named.clientId, bytes + 16, 4);
      std::memcpy(&f.named.port, bytes + 20, 2);
      if (found.empty()) f.record = index_->recordOf(*entry);
      found.push_back(std::move(f));
    }
    return found;
  }

  // Up to ten numbers of a list, for messages.
  static std::string some(const std::vector<uint32_t>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size() && i < 10; ++i) text += std::to_string(numbers[i]) + " ";
    if (numbers.size() > 10) text += "...";
    return text;
  }

  void search() {
    const Query q = randomQuery();
    const auto& sizes = run_->pageSizes;
    const int32_t max = sizes[pick(sizes.size())];
    const uint32_t specials[] = {0, kMaxLowId, kMaxLowId + 1};
    const uint32_t searcher = pick(4) == 0 ? specials[pick(3)] : clients_[pick(kClients)].id;
    Search search;
    search.setRoot(q.tree());
    char printed[256];
    search.print(printed, sizeof printed);
    op_ = std::string(printed) + ", pages of " + std::to_string(max) + ", searcher " + hex(searcher);

    // The keyword index walks the keyword's list in entering order; every other search
    // is the full scan, list by list, each in entering order.
    const bool byKeyword = keyword_ && q.keyworded();
    const uint32_t lists = [this] {
      i4_read_lock guard(index_->indexLock());
      return index_->scanListCount();
    }();
    std::vector<std::pair<uint64_t, uint32_t>> order;  // (list, entering) and the file
    for (uint32_t n = 0; n < files_.size(); ++n) {
      const ModelFile& f = files_[n];
      if (!f.live || (searcher <= kMaxLowId && f.highSources == 0) || !q.matches(f, byKeyword)) continue;
      const uint64_t list = byKeyword ? 0 : spread(n) % lists;
      order.emplace_back(list << 40 | f.entered, n);
    }
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> expected;
    for (const auto& [key, n] : order) expected.push_back(n);
    if (byKeyword && q.moreWords()) {
      i4_read_lock guard(index_->indexLock());
      const KeywordList* list = static_cast<KeywordIndex&>(*index_).listFor(q.keyword().c_str());
      if (list && list->size() > kShortList) ++longListSearches_;
    }

    // A page holds at most max files (the keyword index's max + 1), and more are
    // pending exactly when it is full.
    const size_t full = static_cast<size_t>(max) + (byKeyword ? 1 : 0);
    std::vector<uint32_t> seen;
    for (size_t pages = 0;; ++pages) {
      ASSERT_LE(pages, liveFiles_ + 1) << where() << ": the pages do not end";
      const std::vector<Found> found = page(search, max, searcher);
      const bool pending = search.resumeBucket() >= 0;
      EXPECT_LE(found.size(), full) << where() << ": page " << pages;
      EXPECT_EQ(pending, found.size() == full)
          << where() << ": page " << pages << " of " << found.size() << " files";
      for (const Found& r : found) {
        if (!r.known || !r.live || !files_[r.number].live) {
          ADD_FAILURE() << where() << ": page " << pages << " gave a file that is no live file of the pool ("
                        << r.number << ")";
          return;
        }
        const Source& first = files_[r.number].sources[0];
        if (r.named.clientId != first.clientId || r.named.port != first.port)
          ADD_FAILURE() << where() << ": file " << r.number << " names " << hex(r.named.clientId) << ":"
                        << r.named.port << ", its first source is " << hex(first.clientId) << ":"
                        << first.port;
        if (r.record) checkRecord(*r.record, r.number, "the result record");
        seen.push_back(r.number);
      }
      if (HasFailure() || !pending) break;
    }
    if (HasFailure() || seen == expected) return;

    std::vector<uint32_t> got = seen, wanted = expected, missing, extra;
    std::sort(got.begin(), got.end());
    std::sort(wanted.begin(), wanted.end());
    const auto repeat = std::adjacent_find(got.begin(), got.end());
    std::set_difference(wanted.begin(), wanted.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), wanted.begin(), wanted.end(), std::back_inserter(extra));
    size_t at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
    ADD_FAILURE() << where() << ": " << seen.size() << " files over the pages, the model " << expected.size()
                  << (repeat != got.end() ? "; file " + std::to_string(*repeat) + " came twice" : "")
                  << "; missing: " << some(missing) << "; not matching: " << some(extra)
                  << "; first out of order at " << at;
  }

  // After every step: publications and distinct files, and for the keyword index its
  // words and how many files each lists (a list goes with the last file it lists).
  void checkCounts() {
    EXPECT_EQ(index_->fileCount(), publications_) << where() << ": publications";
    {
      i4_read_lock guard(index_->indexLock());
      EXPECT_EQ(index_->entryCount(), liveFiles_) << where() << ": distinct files";
    }
    if (!keyword_) return;
    KeywordIndex& words = static_cast<KeywordIndex&>(*index_);
    i4_read_lock guard(words.indexLock());
    const auto used =
        std::count_if(listedWords_.begin(), listedWords_.end(), [](uint32_t files) { return files > 0; });
    EXPECT_EQ(words.keywordCount(), static_cast<uint32_t>(used)) << where() << ": words listed";
    for (size_t w = 0; w < kVocabularySize; ++w) {
      const KeywordList* list = words.listFor(kVocabulary[w].text);
      EXPECT_EQ(list ? static_cast<int64_t>(list->size()) : -1,
                listedWords_[w] ? static_cast<int64_t>(listedWords_[w]) : -1)
          << where() << ": files listed under " << kVocabulary[w].text << " (-1: no list)";
    }
    for (const char* part : kParts) EXPECT_EQ(words.listFor(part), nullptr) << where() << ": " << part;
  }

  void runSteps() {
    for (step_ = 0; step_ < run_->steps; ++step_) {
      const uint32_t roll = pick(200);
      if (roll == 0) {
        // Now and then everyone leaves: the index empties, and fills again.
        for (Client& client : clients_) depart(client);
        op_ = "everyone left";
      } else if (roll < 60) {
        publish();
      } else if (roll < 90) {
        depart(clients_[pick(kClients)]);
      } else if (roll < 160) {
        search();
      } else {
        find();
      }
      if (HasFailure()) return;
      checkCounts();
      if (HasFailure()) return;
    }
  }

  bool keyword_ = false;
  const RunCase* run_ = nullptr;
  std::unique_ptr<FileIndex> index_;
  std::mt19937 rng_;
  std::vector<int> wordTable_;  // each word of the vocabulary as often as its weight
  std::vector<Client> clients_;
  std::vector<ModelFile> files_;
  std::vector<uint32_t> listedWords_;  // by word: the live files listing it
  uint64_t entered_ = 0;
  int64_t publications_ = 0;
  uint32_t liveFiles_ = 0;
  int step_ = 0;
  std::string op_ = "start";
  int longListSearches_ = 0;
};

TEST_P(IndexModelTest, AnswersAsTheModel) {
  {
    // The model tells words apart by their text, the index by their hash.
    std::vector<uint32_t> hashes;
    for (const Word& w : kVocabulary) hashes.push_back(keywordHash(w.text));
    for (const char* part : kParts) hashes.push_back(keywordHash(part));
    std::sort(hashes.begin(), hashes.end());
    ASSERT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end()) << "two words share a hash";
  }
  runSteps();
  if (HasFailure() || !run_->longLists || !keyword_) return;
  EXPECT_GT(longListSearches_, 20) << where() << ": too few searches of several words over a list past "
                                   << kShortList << " files";
}

std::vector<Param> allParams() {
  std::vector<Param> params;
  for (bool keyword : {false, true})
    for (const RunCase& run : kRuns) params.push_back(Param{keyword, run});
  return params;
}

INSTANTIATE_TEST_SUITE_P(Runs, IndexModelTest, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(info.param.keyword ? "Keyword_" : "Plain_") +
                                  info.param.run.name;
                         });

}  // namespace
