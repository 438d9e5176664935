#include "server/search/keyword_index.h"

#include <cstring>
#include <random>

#include "i4min/string/string.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/search/search.h"
#include "server/search/search_node.h"

const char kKeywordDelimiters[] = " ,_-.(){}[]!?<>:\\/\t\n";

uint32_t keywordHash(const char* word) { return keywordHash(word, word ? std::strlen(word) : 0); }

namespace {

// The word hash built a byte at a time, so that a word can be hashed as it is read.
struct WordHash {
  uint32_t h = 0;
  void add(char byte) {
    int32_t c = static_cast<signed char>(byte);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    h = (h + static_cast<uint32_t>(c)) * 1025u;
    h ^= static_cast<uint32_t>(static_cast<int32_t>(h) >> 6);
  }
  uint32_t value() const {
    uint32_t v = h * 9u;
    v ^= static_cast<uint32_t>(static_cast<int32_t>(v) >> 11);
    v *= 32769u;
    return v ? v : 1;
  }
};

}  // namespace

uint32_t keywordHash(const char* word, size_t length) {
  WordHash hash;
  for (const char* p = word; p != word + length; ++p) hash.add(*p);
  return hash.value();
}

namespace {

// The word buffer of the tokenizer: longer words come out in pieces of this less one.
constexpr int kWordBuffer = 256;
// Lists this short are walked as they are: choosing another costs more than it saves.
constexpr uint32_t kShortList = 1024;
// Most lists a search merges when it walks the words containing another word.
constexpr size_t kMostMerged = 32;

// The lists an entry is in, kept in its record's reserved bytes: per list 36 bits (4.5
// bytes, packed): the number of the chunk that holds the entry (28 bits) and a byte of
// the list's number above it; their count follows from the bytes reserved. The chunk
// knows its list; the byte lets a search rule out most lists without reading their
// chunks.
struct Refs {
  static constexpr uint32_t kHeader = 0;
  static constexpr uint32_t kBits = 36;
  static constexpr uint64_t kChunkMask = ChunkPool::kNumberLimit - 1;
  static uint32_t bytesFor(uint32_t count) { return kHeader + (kBits * count + 7) / 8; }

  explicit Refs(const PackedRecord& record)
      : at(const_cast<uint8_t*>(record.reserved())), n(record.reservedBytes() * 8 / kBits) {}
  uint32_t count() const { return n; }
  uint32_t chunk(uint32_t i) const { return static_cast<uint32_t>(get(i) & kChunkMask); }
  uint8_t tag(uint32_t i) const { return static_cast<uint8_t>(get(i) >> 28); }
  void set(uint32_t i, uint32_t list, uint32_t chunk) {
    // Each reference is read and written as the five bytes that hold it, never more:
    // the last one may end a block.
    const uint32_t bit = kBits * i;
    uint8_t* p = at + kHeader + bit / 8;
    const uint32_t shift = bit % 8;
    uint64_t word = load5(p);
    const uint64_t value = static_cast<uint64_t>(chunk) | static_cast<uint64_t>(list & 0xFF) << 28;
    const uint64_t mask = ((uint64_t{1} << kBits) - 1) << shift;
    word = (word & ~mask) | (value << shift);
    const auto low = static_cast<uint32_t>(word);
    std::memcpy(p, &low, 4);
    p[4] = static_cast<uint8_t>(word >> 32);
  }
  bool holds(const ChunkPool& pool, uint32_t wanted) const {
    for (uint32_t i = 0, n = count(); i < n; ++i)
      if (tag(i) == static_cast<uint8_t>(wanted) && pool.ownerOf(chunk(i)) == wanted) return true;
    return false;
  }

 private:
  // The five bytes at p as a number, put together in registers (a five-byte copy into
  // a wider word stalls the load that reads it back).
  static uint64_t load5(const uint8_t* p) {
    uint32_t low;
    std::memcpy(&low, p, 4);
    return static_cast<uint64_t>(low) | static_cast<uint64_t>(p[4]) << 32;
  }
  uint64_t get(uint32_t i) const {
    const uint32_t bit = kBits * i;
    return (load5(at + kHeader + bit / 8) >> (bit % 8)) & ((uint64_t{1} << kBits) - 1);
  }
  uint8_t* at;
  uint32_t n;
};

// The delimiters as a table, and the words of a text (size bytes, no zero among them)
// exactly as the loop over i4_strtok with a kWordBuffer-byte buffer gives them: maximal runs between
// delimiters, cut into pieces of kWordBuffer - 1 bytes (a piece that ends the text is followed by an empty
// word), an empty text giving one empty word and a text of delimiters none.
struct Delimiters {
  bool is[256] = {};
  Delimiters() {
    for (const char* d = kKeywordDelimiters; *d; ++d) is[static_cast<uint8_t>(*d)] = true;
  }
};
const Delimiters kDelimiters;

// word(text, length, hash) gets each word with its keywordHash, worked out as it is read.
template <class Word>
void forEachWord(const char* text, size_t size, Word word) {
  const auto delimiter = [](char c) { return kDelimiters.is[static_cast<uint8_t>(c)]; };
  constexpr size_t kPiece = kWordBuffer - 1;
  size_t p = 0;
  for (;;) {
    bool skipped = false;
    while (p < size && delimiter(text[p])) {
      ++p;
      skipped = true;
    }
    if (skipped && p == size) return;
    const size_t start = p;
    WordHash hash;
    while (p - start < kPiece && p < size && !delimiter(text[p])) hash.add(text[p++]);
    if (!word(text + start, p - start, hash.value())) return;
    if (p - start == kPiece) continue;
    if (p == size) return;
  }
}

// The texts of the plain words every match must contain: those of SN_AnyString nodes
// reached through and-nodes and the left side of and-not nodes.
void requiredWords(const SearchNode* node, std::vector<const char*>& out, int depth = 0) {
  if (!node || depth > kMaxSearchDepth) return;
  if (node->kind() == kSnAnyString) {
    const char* text = static_cast<const SN_AnyString*>(node)->text().c_str();
    if (text) out.push_back(text);
    return;
  }
  if (node->kind() != kSnBool) return;
  const auto* both = static_cast<const SN_Bool*>(node);
  if (both->op() == kBoolAnd) {
    requiredWords(both->left(), out, depth + 1);
    requiredWords(both->right(), out, depth + 1);
  } else if (both->op() == kBoolAndNot) {
    requiredWords(both->left(), out, depth + 1);
  }
}

// A word can stand in for the records containing it only when every occurrence lies
// inside one listed word: it must not be empty, hold a delimiter or reach the length
// at which words come out in pieces.
bool usableWord(const char* word) {
  const size_t length = std::strlen(word);
  return length > 0 && length < static_cast<size_t>(kWordBuffer - 1) &&
         std::strpbrk(word, kKeywordDelimiters) == nullptr;
}

}  // namespace

struct KeywordIndex::Plan {
  std::vector<uint32_t> lists;  // walked merged, in order
  bool checkFirst = false;      // a file must also be in the first word's list
};

KeywordIndex::KeywordIndex() : listSeed_(static_cast<uint32_t>(std::random_device{}())) {
  keywordTable_.reset(1);
}

KeywordIndex::~KeywordIndex() = default;  // the lists free their chunks; the base its entries

FileEntry* KeywordIndex::addRecord(Meta* record, uint32_t* slot) {
  return FileIndex::addRecord(record, slot);
}

uint64_t KeywordIndex::memoryBytes() {
  return FileIndex::memoryBytes() + static_cast<uint64_t>(lists_.capacity()) * sizeof(KeywordList) +
         keywordTable_.headBytes() + chunks_.memoryBytes();
}

FileIndex::MemoryParts KeywordIndex::memoryParts() {
  MemoryParts parts = FileIndex::memoryParts();
  parts.wordLists = static_cast<uint64_t>(lists_.capacity()) * sizeof(KeywordList) +
                    keywordTable_.headBytes() + chunks_.memoryBytes();
  return parts;
}

void KeywordIndex::initialise(uint32_t buckets) {
  {
    i4_write_lock guard(indexLock());
    lists_.clear();
    listsMade_ = 0;
    freeLists_ = kNoSlot;
    overflow_.clear(chunks_);
    chunks_.clear();
    keywordTable_.reset(buckets ? buckets : 1);
  }
  FileIndex::initialise(buckets);
}

uint32_t KeywordIndex::tableHash(uint32_t wordHash) const {
  return static_cast<uint32_t>(mixHash64(static_cast<uint64_t>(wordHash) << 32 ^ listSeed_));
}

uint32_t KeywordIndex::findList(uint32_t wordHash) const {
  for (uint32_t slot = keywordTable_.head(tableHash(wordHash)); slot != kNoSlot; slot = lists_[slot].link)
    if (lists_[slot].hash == wordHash) return slot;
  return kNoSlot;
}

uint32_t KeywordIndex::makeList(uint32_t wordHash) {
  uint32_t slot;
  if (freeLists_ != kNoSlot) {
    slot = freeLists_;
    freeLists_ = lists_[slot].link;
  } else {
    lists_.reserveFor(listsMade_);
    slot = listsMade_++;
  }
  lists_[slot].hash = wordHash;
  keywordTable_.insert(slot, tableHash(wordHash));
  return slot;
}

void KeywordIndex::dropList(uint32_t list) {
  KeywordList& words = lists_[list];
  keywordTable_.remove(list, tableHash(words.hash));
  words.clear(chunks_);
  words.hash = 0;
  words.link = freeLists_;
  freeLists_ = list;
}

const KeywordList* KeywordIndex::listFor(const char* word) const {
  const uint32_t list = findList(keywordHash(word));
  return list == kNoSlot ? nullptr : &lists_[list];
}

std::vector<uint32_t> KeywordIndex::keywordsOf(const FileEntry& entry) const {
  std::vector<uint32_t> hashes;
  const Refs refs(*entry.record());
  for (uint32_t i = 0; i < refs.count(); ++i) {
    const uint32_t list = chunks_.ownerOf(refs.chunk(i));
    if (list != kOverflowList) hashes.push_back(lists_[list].hash);
  }
  return hashes;
}

uint32_t KeywordIndex::prepare(const PackedTags& tags, IncomingRecord& incoming) const {
  // The words of the string tags, in order: at most kMaxKeywords distinct hashes, and
  // whether any word went unlisted (past the tenth, or cut into pieces). Found here,
  // before the index is locked; listed by enter.
  uint32_t& count = incoming.wordCount;
  count = 0;
  incoming.overflow = false;
  tags.anyTag([&](const PackedTag& tag) {
    if (tag.kind != kTagKindString || !tag.text) return false;
    forEachWord(tag.text, tag.textLength, [&](const char* word, size_t length, uint32_t hash) {
      if (length == kWordBuffer - 1) incoming.overflow = true;
      for (uint32_t i = 0; i < count; ++i)
        if (incoming.words[i].hash == hash) return true;
      incoming.words[count] =
          IncomingRecord::Word{hash, static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(word) - tags.at),
                               static_cast<uint32_t>(length)};
      if (++count == kMaxKeywords) incoming.overflow = true;
      return count < kMaxKeywords;
    });
    return count >= kMaxKeywords;
  });
  return Refs::bytesFor(count + (incoming.overflow ? 1 : 0));
}

void KeywordIndex::enter(uint32_t slot, FileEntry& entry, const IncomingRecord& incoming) {
  Refs refs(*entry.record());
  const uint8_t* texts = entry.record()->tags(entry.availability()).at;
  char folded[kWordBuffer];
  uint32_t n = 0;
  for (uint32_t i = 0; i < incoming.wordCount; ++i) {
    const IncomingRecord::Word& word = incoming.words[i];
    uint32_t list = findList(word.hash);
    if (list == kNoSlot) list = makeList(word.hash);
    const char* text = reinterpret_cast<const char*>(texts + word.offset);
    for (uint32_t c = 0; c < word.length; ++c)
      folded[c] = text[c] >= 'A' && text[c] <= 'Z' ? static_cast<char>(text[c] - 'A' + 'a') : text[c];
    lists_[list].noteWord(folded, word.length);
    refs.set(n++, list, lists_[list].append(chunks_, slot, entry.seq(), list));
  }
  if (incoming.overflow)
    refs.set(n++, kOverflowList, overflow_.append(chunks_, slot, entry.seq(), kOverflowList));
}

void KeywordIndex::forget(uint32_t slot, FileEntry& entry) {
  const Refs refs(*entry.record());
  for (uint32_t i = 0; i < refs.count(); ++i) {
    const uint32_t chunk = refs.chunk(i);
    const uint32_t list = chunks_.ownerOf(chunk);
    listAt(list).remove(chunks_, chunk, slot);
    if (list != kOverflowList && lists_[list].empty()) dropList(list);
  }
}

void KeywordIndex::prepareGrowth(uint32_t records) {
  FileIndex::prepareGrowth(records);
  // A record may start a chunk in each of its lists (and the overflow list).
  chunks_.prepareAhead(records * (kMaxKeywords + 1));
}

void KeywordIndex::prefetchForget(const FileEntry& entry) const {
  const Refs refs(*entry.record());
  for (uint32_t i = 0; i < refs.count(); ++i) chunks_.prefetchChunk(refs.chunk(i));
}

KeywordIndex::Plan KeywordIndex::plan(Search& search, uint32_t firstList) const {
  Plan plan;
  plan.lists.push_back(firstList);
  const uint32_t walkFirst = lists_[firstList].size();
  if (walkFirst <= kShortList) return plan;
  std::vector<const char*> words;
  requiredWords(search.root(), words);
  // Finding the lists of the words that contain a required word reads every list's
  // words once: worth it only when the first list is far longer than that.
  if (words.empty() || static_cast<uint64_t>(keywordTable_.count()) > 4ull * walkFirst) return plan;
  uint64_t best = walkFirst;
  for (const char* word : words) {
    if (!usableWord(word)) continue;
    std::vector<uint32_t> lists;
    uint64_t cost = overflow_.size();
    for (uint32_t list = 0; list < listsMade_ && lists.size() <= kMostMerged; ++list) {
      const KeywordList& candidate = lists_[list];
      if (candidate.empty() || !candidate.mayContain(word)) continue;
      lists.push_back(list);
      cost += candidate.size();
    }
    if (lists.size() > kMostMerged || 2 * cost >= best) continue;
    best = cost;
    if (!overflow_.empty()) lists.push_back(kOverflowList);
    plan.lists.swap(lists);
    plan.checkFirst = true;
  }
  return plan;
}

void KeywordIndex::search(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId) {
  const char* keyword = search.getKeyword();
  if (!keyword || !*keyword) {
    scan(search, results, max, searcherId);
    return;
  }
  const uint64_t after = search.resumeBucket() >= 0 ? search.resumeOrder() : 0;
  search.setResume(-1, 0);
  const uint32_t firstList = findList(keywordHash(keyword));
  if (firstList == kNoSlot) return;
  const Plan walk = plan(search, firstList);

  // The lambdas run within this call, under its lock.
  auto orderOf = [this](uint32_t slot) I4_NO_THREAD_SAFETY_ANALYSIS { return entryRead(slot).seq(); };
  int32_t found = 0;
  // Judges one file; true once the page is full (the resume position then set).
  auto take = [&](const FileEntry& entry) I4_NO_THREAD_SAFETY_ANALYSIS {
    if (walk.checkFirst && !Refs(*entry.record()).holds(chunks_, firstList)) return false;
    if (!visibleTo(entry, searcherId) || !search.matchesPacked(entry.record()->tags(entry.availability())) ||
        !readableBy(entry, search))
      return false;
    results.push_back(&entry);
    if (++found <= max) return false;
    search.setResumeOrder(0, entry.seq());
    return true;
  };

  if (walk.lists.size() == 1) {
    // One list: walked chunk by chunk, the entries of the next chunk and the records of
    // this one fetched ahead (at millions of files every one of them is a cache miss).
    const KeywordList& words = listRead(walk.lists[0]);
    KeywordList::Cursor at = words.seek(chunks_, after, orderOf);
    uint32_t used = 0;
    for (const uint32_t* slots; (slots = words.chunkSlots(chunks_, at.chunk, used)) != nullptr;
         ++at.chunk, at.place = 0) {
      uint32_t ahead = 0;
      if (const uint32_t* next = words.chunkSlots(chunks_, at.chunk + 1, ahead))
        for (uint32_t i = 0; i < ahead; ++i) {
          // Both lines an entry may span: a page writes the whole entry of each match.
          const char* entry = reinterpret_cast<const char*>(&entryRead(next[i]));
          __builtin_prefetch(entry);
          __builtin_prefetch(entry + sizeof(FileEntry) - 1);
        }
      for (uint32_t i = at.place; i < used; ++i) __builtin_prefetch(entryRead(slots[i]).recordBlock());
      for (uint32_t i = at.place; i < used; ++i)
        if (take(entryRead(slots[i]))) return;
    }
    return;
  }

  // Several lists: merged in entering order, each file once.
  struct Walker {
    const KeywordList* list;
    KeywordList::Cursor at;
    uint64_t order;  // of the file at the cursor; 0 at the end
  };
  std::vector<Walker> walkers;
  walkers.reserve(walk.lists.size());
  for (uint32_t list : walk.lists) {
    const KeywordList& words = listRead(list);
    Walker w{&words, words.seek(chunks_, after, orderOf), 0};
    if (words.valid(w.at)) w.order = orderOf(words.slot(chunks_, w.at));
    walkers.push_back(w);
  }
  for (;;) {
    uint64_t next = 0;
    uint32_t slot = kNoSlot;
    for (const Walker& w : walkers)
      if (w.order != 0 && (next == 0 || w.order < next)) {
        next = w.order;
        slot = w.list->slot(chunks_, w.at);
      }
    if (next == 0) return;
    for (Walker& w : walkers) {
      if (w.order != next) continue;
      w.list->next(chunks_, w.at);
      w.order = w.list->valid(w.at) ? orderOf(w.list->slot(chunks_, w.at)) : 0;
    }
    if (take(entryRead(slot))) return;
  }
}
