#include "server/search/file_index.h"

#include <atomic>
#include <cstring>
#include <new>
#include <random>

#include "i4min/error/error.h"
#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/thread/thread_warmup.h"
#include "server/core/output_channel.h"
#include "server/records/file_list.h"
#include "server/records/huge_chunks.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/network_reader.h"
#include "server/search/filter.h"
#include "server/search/search.h"

namespace {

// Records filed per turn of the index lock: a long offer lets searches in between.
constexpr int kRecordsPerStep = 64;
// Publications withdrawn per turn of the index lock.
constexpr size_t kWithdrawalsPerStep = 64;
// How far ahead of its work a withdrawn publication's entry is fetched.
constexpr size_t kWithdrawAhead = 12;

uint32_t firstWord(const uint8_t* hash) {
  return static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 |
         static_cast<uint32_t>(hash[2]) << 16 | static_cast<uint32_t>(hash[3]) << 24;
}

// This thread's builders for packing records (one a use, as the uses may nest), made
// ahead by the warm-up.
PackedTagsBuilder& addBuilder() {
  thread_local PackedTagsBuilder builder;
  return builder;
}
PackedTagsBuilder& listBuilder() {
  thread_local PackedTagsBuilder builder;
  return builder;
}
PackedTagsBuilder& offerBuilder() {
  thread_local PackedTagsBuilder builder;
  return builder;
}
[[maybe_unused]] const bool kBuildersWarmed = i4_add_thread_warmup([] {
  addBuilder();
  listBuilder();
  offerBuilder();
});

}  // namespace

FileIndex::FileIndex() : seed_(static_cast<uint32_t>(std::random_device{}())) {
  // Entries come in ordinary pages, folded into huge pages later (a fresh fill is
  // faster so); the file table's buckets, touched at random by every publish and
  // departure, come in huge pages at once.
  entries_.foldIntoHugePagesLater();
  initialise(1);
}

FileIndex::~FileIndex() {
  for (PtrList::Node* n = filters_.head(); n->item; n = n->next) delete static_cast<Filter*>(n->item);
  // The arena destroys its entries, and they their sources and records.
}

const char* FileIndex::availabilityName() { return tagIdText(kTagAvailability); }

uint32_t FileIndex::tableHash(const uint8_t* hash) const {
  uint64_t a, b;
  std::memcpy(&a, hash, 8);
  std::memcpy(&b, hash + 8, 8);
  // File hashes come from clients: the table mixes all 16 bytes with a seed of its own,
  // so no one can choose hashes that share a bucket.
  return static_cast<uint32_t>(mixHash64(a ^ mixHash64(b ^ seed_)));
}

void FileIndex::initialise(uint32_t buckets) {
  i4_write_lock guard(indexLock_);
  if (buckets == 0) buckets = 1;
  entries_.clear();
  records_.clear();
  liveInChunk_.clear();
  slotsMade_ = 0;
  freeSlots_ = kNoSlot;
  liveEntries_ = 0;
  recordBytes_ = 0;
  table_.reset(buckets);
  scanHeads_.assign(buckets, kNoSlot);
  scanTails_.assign(buckets, kNoSlot);
  prepareGrowth(2 * kRecordsPerStep);  // the first offer's chunks, made before it locks
  i4_lock countGuard(fileCountLock_);
  fileCount_ = 0;
}

uint32_t FileIndex::findSlot(const uint8_t* hash) const {
  const uint32_t wanted = tableHash(hash);
  // The comparison runs within this call, under its lock.
  return table_.find(wanted, [&](uint32_t slot) I4_NO_THREAD_SAFETY_ANALYSIS {
    return std::memcmp(entries_[slot].hash_, hash, 16) == 0;
  });
}

const FileEntry* FileIndex::find(const uint8_t* hash) const {
  const uint32_t slot = findSlot(hash);
  return slot == kNoSlot ? nullptr : &entries_[slot];
}

uint32_t FileIndex::takeSlot() {
  uint32_t slot;
  if (freeSlots_ != kNoSlot) {
    slot = freeSlots_;
    freeSlots_ = entries_[slot].scanNext_;
  } else {
    entries_.reserveFor(slotsMade_);
    slot = slotsMade_++;
  }
  const uint32_t chunk = slot / kEntriesPerChunk;
  if (liveInChunk_.size() <= chunk) liveInChunk_.resize(chunk + 1, 0);
  ++liveInChunk_[chunk];
  return slot;
}

void FileIndex::releaseEmptyTail() {
  size_t keep = liveInChunk_.size();
  while (keep > 1 && liveInChunk_[keep - 1] == 0) --keep;
  if (keep == liveInChunk_.size()) return;
  const uint32_t top = static_cast<uint32_t>(keep) * kEntriesPerChunk;
  // The free slots below the new top stay listed, in their order; the others go. The
  // walk is paid for by the slots it gives back: with far more free slots below the
  // top than above it, the chunks stay (the slots below are taken first anyway).
  const uint64_t released = static_cast<uint64_t>(slotsMade_ > top ? slotsMade_ - top : 0);
  const uint64_t free = static_cast<uint64_t>(slotsMade_) - liveEntries_;
  if (free > 4 * released) return;
  uint32_t* next = &freeSlots_;
  for (uint32_t slot = freeSlots_; slot != kNoSlot;) {
    const uint32_t after = entries_[slot].scanNext_;
    if (slot < top) {
      *next = slot;
      next = &entries_[slot].scanNext_;
    }
    slot = after;
  }
  *next = kNoSlot;
  if (slotsMade_ > top) slotsMade_ = top;
  liveInChunk_.resize(keep);
  entries_.shrinkTo(top);
}

uint32_t FileIndex::prepare(const PackedTags&, IncomingRecord&) const { return 0; }

void FileIndex::enter(uint32_t, FileEntry&, const IncomingRecord&) {}

void FileIndex::forget(uint32_t, FileEntry&) {}

void FileIndex::prefetchForget(const FileEntry&) const {}

void FileIndex::prepareGrowth(uint32_t records) {
  entries_.prepareAhead(slotsMade_, records);
  table_.prepareAhead(records);
  records_.prepareAhead(records);
}

void FileIndex::makeIncoming(PackedTagsBuilder& builder, const uint8_t* hash, IncomingRecord& incoming,
                             std::vector<uint8_t>& blocks) const {
  std::memcpy(incoming.hash, hash, 16);
  builder.normalise();
  const uint32_t reserve = prepare(builder.view(), incoming);
  incoming.blockAt = static_cast<uint32_t>(blocks.size());
  incoming.blockBytes = builder.finishInto(reserve, blocks);
}

FileEntry* FileIndex::addRecord(Meta* record, uint32_t* slotOut) {
  PackedTagsBuilder& builder = addBuilder();
  builder.reset(availabilityName());
  builder.addTagsOf(*record);
  IncomingRecord incoming;
  incoming.clientId = record->clientId();
  incoming.port = record->port();
  std::vector<uint8_t> blocks;
  makeIncoming(builder, record->hash(), incoming, blocks);
  delete record;
  uint32_t slot = kNoSlot;
  bool added = false;
  FileEntry* entry = file(incoming, blocks.data(), slot, added);
  if (slotOut) *slotOut = slot;
  return entry;
}

FileEntry* FileIndex::file(const IncomingRecord& incoming, const uint8_t* blocks, uint32_t& slot,
                           bool& added) {
  added = false;
  slot = findSlot(incoming.hash);
  if (slot == kNoSlot) {
    // Everything that can run short comes before the entry is touched, so that a
    // failure leaves the index as it was.
    // 48 bits of order numbers last 8.9 years at a million new files a second.
    if (nextSeq_ > FileEntry::kMaxSeq) throw std::bad_alloc();
    const uint32_t bytes = incoming.blockBytes;
    const uint8_t* packed = blocks + incoming.blockAt;
    const bool wide = PackedRecord::wide(packed);
    // A copy in the arena, or for the rare large record on the heap (the entry's own).
    const bool inArena = bytes <= BlockArena::kMaxBlock;
    uint8_t* block = inArena ? records_.allocate(bytes) : static_cast<uint8_t*>(malloc4(bytes));
    std::memcpy(block, packed, bytes);
    if (!inArena) FileEntry::heldInEntry(block);
    if (!FileEntry::holds(block)) {
      if (inArena)
        records_.release(block, bytes);
      else
        free4(block);
      throw std::bad_alloc();
    }
    slot = takeSlot();
    FileEntry& entry = entries_[slot];
    std::memcpy(entry.hash_, incoming.hash, 16);
    entry.setSeq(nextSeq_++);
    entry.setBlock(block, wide);
    // A split reads the hashes of the entries it moves, fetched a split ahead.
    table_.insert(
        slot, tableHash(entry.hash_),
        [this](uint32_t s) I4_NO_THREAD_SAFETY_ANALYSIS { return tableHash(entries_[s].hash_); },
        [this](uint32_t s) I4_NO_THREAD_SAFETY_ANALYSIS { __builtin_prefetch(entries_[s].hash_); });
    // Appended to its scan list, which so stays in the order the files entered.
    const uint32_t list = firstWord(entry.hash_) % static_cast<uint32_t>(scanHeads_.size());
    entry.scanNext_ = kNoSlot;
    entry.scanPrev_ = scanTails_[list];
    if (scanTails_[list] == kNoSlot)
      scanHeads_[list] = slot;
    else
      entries_[scanTails_[list]].scanNext_ = slot;
    scanTails_[list] = slot;
    ++liveEntries_;
    recordBytes_ += bytes;
    enter(slot, entry, incoming);
  }
  // A later record of a known file only adds a source; its packed record goes with it.
  // A client publishing a file it already shares is one source of it still.
  FileEntry& entry = entries_[slot];
  if (incoming.clientId != 0 && entry.sourceCount() > 0 && entry.hasSource(incoming.clientId)) return &entry;
  entry.addSource(incoming.clientId, incoming.port);
  added = true;
  return &entry;
}

int32_t FileIndex::fileAll(const std::vector<IncomingRecord>& records, const std::vector<uint8_t>& blocks,
                           Publications* added) {
  int32_t sources = 0;
  for (size_t i = 0; i < records.size();) {
    // The memory the step may grow into comes with its pages already cleared, by this
    // thread and not under the lock, which would stall every search for that long.
    HugeChunks::prepare();
    i4_write_lock guard(indexLock_);
    const size_t end = std::min(records.size(), i + static_cast<size_t>(kRecordsPerStep));
    // The buckets of a step are fetched ahead: at millions of files each is a cache
    // miss.
    for (size_t k = i; k < end; ++k) table_.prefetch(tableHash(records[k].hash));
    for (; i < end; ++i) {
      uint32_t slot = kNoSlot;
      bool made = false;
      const FileEntry* entry = file(records[i], blocks.data(), slot, made);
      if (!made) continue;
      ++sources;
      if (added) added->push_back(Publication{slot, static_cast<uint32_t>(entry->seq())});
    }
    // Two steps ahead, so that a step never outruns what the one before asked for.
    prepareGrowth(2 * kRecordsPerStep);
  }
  return sources;
}

void FileIndex::dropEntry(uint32_t slot) {
  FileEntry& entry = entries_[slot];
  forget(slot, entry);
  table_.remove(slot, tableHash(entry.hash_));
  const uint32_t list = firstWord(entry.hash_) % static_cast<uint32_t>(scanHeads_.size());
  if (entry.scanPrev_ == kNoSlot)
    scanHeads_[list] = entry.scanNext_;
  else
    entries_[entry.scanPrev_].scanNext_ = entry.scanNext_;
  if (entry.scanNext_ == kNoSlot)
    scanTails_[list] = entry.scanPrev_;
  else
    entries_[entry.scanNext_].scanPrev_ = entry.scanPrev_;
  const uint32_t bytes = entry.record()->blockBytes();
  recordBytes_ -= bytes;
  if (bytes <= BlockArena::kMaxBlock) {
    records_.release(entry.block(), bytes);
    entry.setRecordBits(0);
  }
  entry.release();
  entry.scanNext_ = freeSlots_;
  freeSlots_ = slot;
  --liveEntries_;
  if (--liveInChunk_[slot / kEntriesPerChunk] == 0) releaseEmptyTail();
}

uint64_t FileIndex::memoryBytes() {
  // Sources past a file's first live in its own block (rounded up there, not here).
  const uint64_t sources = static_cast<uint64_t>(std::max<int32_t>(fileCount(), 0));
  const uint64_t laterSources = sources > liveEntries_ ? sources - liveEntries_ : 0;
  return static_cast<uint64_t>(entries_.capacity()) * sizeof(FileEntry) + table_.bytes() +
         (scanHeads_.capacity() + scanTails_.capacity()) * sizeof(uint32_t) + recordBytes_ +
         laterSources * sizeof(Source);
}

FileIndex::MemoryParts FileIndex::memoryParts() {
  MemoryParts parts;
  parts.entries = static_cast<uint64_t>(entries_.capacity()) * sizeof(FileEntry);
  parts.fileTable = table_.bytes() + (scanHeads_.capacity() + scanTails_.capacity()) * sizeof(uint32_t);
  parts.recordArena = records_.bytes();
  return parts;
}

void FileIndex::publish(FileList& list, Publications* added) {
  int32_t published = 0;
  {
    i4_lock listGuard(list.lock());
    LockedPtrList& records = list.records();
    // The filters only read, and change only at start-up: records are judged and packed
    // outside the index lock, a step at a time, and filed under it.
    PackedTagsBuilder& builder = listBuilder();
    std::vector<IncomingRecord> step;
    std::vector<uint8_t> blocks;
    step.reserve(kRecordsPerStep);
    for (PtrList::Node* n = records.head(); n->item;) {
      step.clear();
      blocks.clear();
      for (; n->item && static_cast<int>(step.size()) < kRecordsPerStep; n = n->next) {
        Meta* record = static_cast<Meta*>(n->item);
        if (isAllowed(*record)) {
          builder.reset(availabilityName());
          builder.addTagsOf(*record);
          step.emplace_back();
          step.back().clientId = record->clientId();
          step.back().port = record->port();
          makeIncoming(builder, record->hash(), step.back(), blocks);
        }
        delete record;
      }
      published += fileAll(step, blocks, added);
    }
    list.clear();
  }
  addFileCount(published);
}

bool FileIndex::publishOffer(i4_file& offer, uint32_t clientId, uint16_t port, Publications* added,
                             OfferLimits* limits) {
  // Every record is read before any is filed. Clients count files in an offer whose
  // records they then leave out, so the frame may end early; that costs the client
  // nothing it did send.
  NetworkReader in(offer);
  uint32_t count = 0;
  try {
    count = in.u32();
  } catch (const i4_err&) {
    return false;
  }
  OfferLimits unbounded;
  OfferLimits& bounds = limits ? *limits : unbounded;
  PackedTagsBuilder& builder = offerBuilder();
  std::vector<IncomingRecord> records;
  // Room for the records the offer can hold at the least (each takes 26 bytes and more),
  // so that a long offer does not regrow the list over and over; their packed blocks
  // take about what the offer sent for them.
  records.reserve(std::min<size_t>(count, offer.size() / 26 + 1));
  std::vector<uint8_t> blocks;
  blocks.reserve(offer.size());
  for (uint32_t i = 0; i < count; ++i) {
    if (in.atEnd()) {
      bounds.cutShort = true;
      break;
    }
    uint8_t hash[16];
    TagsRead read = TagsRead::kBroken;
    try {
      const uint8_t* sent = in.bytes(16, hash);
      if (sent != hash) std::memcpy(hash, sent, 16);
      in.u32();  // the client ID and port sent are replaced by the connection's
      in.u16();
      builder.reset(availabilityName());
      read = readNetworkTags(in, builder);
      if (read == TagsRead::kBroken) currentChannel()->printVerbose("ERROR: Meta::fromNetwork()\n");
    } catch (const i4_err&) {
      read = TagsRead::kBroken;
    }
    if (read == TagsRead::kBroken) {
      currentChannel()->printVerbose("meta #:%d, n=%d\n", static_cast<int>(count), static_cast<int>(i));
      currentChannel()->printVerbose("ERROR: FileList::fromNetwork()\n");
      // Nothing of the frame could be delimited: it is no offer at all.
      if (i == 0) return false;
      bounds.damaged = true;
      break;
    }
    if (read == TagsRead::kRefused) {
      ++bounds.refused;
      continue;
    }
    if ((bounds.maxTags && builder.count() > bounds.maxTags) ||
        (bounds.maxTagBytes && builder.valueBytes() > bounds.maxTagBytes)) {
      ++bounds.tooLarge;
      continue;
    }
    if (records.size() >= bounds.roomForFiles) {
      ++bounds.beyond;
      continue;
    }
    if (!isAllowed(builder.view())) continue;
    records.emplace_back();
    records.back().clientId = clientId;
    records.back().port = port;
    makeIncoming(builder, hash, records.back(), blocks);
  }
  in.done();
  addFileCount(fileAll(records, blocks, added));
  return true;
}

const FileEntry* FileIndex::liveAt(uint32_t slot) const {
  return slot < slotsMade_ && entries_[slot].live() ? &entries_[slot] : nullptr;
}

void FileIndex::withdraw(const Publications& publications, uint32_t clientId) {
  int32_t removed = 0;
  for (size_t i = 0; i < publications.size();) {
    i4_write_lock guard(indexLock_);
    const size_t end = std::min(publications.size(), i + kWithdrawalsPerStep);
    // Entries are scattered over the arena. A publication's entry is fetched
    // kWithdrawAhead places before its work, what the entry points to (its record, its
    // neighbours) a third of the way on, what its record names (the word lists'
    // chunks) two thirds: the misses of several entries overlap, and what is fetched is
    // still in the cache when the work comes to it.
    constexpr size_t kStage = kWithdrawAhead / 3;
    for (size_t k = i; k < end + kWithdrawAhead; ++k) {
      if (k < end && publications[k].slot < slotsMade_) {
        // Both lines an entry may span: the search's part, and its links and sources.
        const char* entry = reinterpret_cast<const char*>(&entries_[publications[k].slot]);
        __builtin_prefetch(entry);
        __builtin_prefetch(entry + sizeof(FileEntry) - 1);
      }
      if (k >= i + kStage && k - kStage < end)
        if (const FileEntry* entry = liveAt(publications[k - kStage].slot)) {
          const char* block = static_cast<const char*>(entry->recordBlock());
          __builtin_prefetch(block);
          __builtin_prefetch(block + 64);
          // The neighbours' links, at the same place in each.
          if (entry->scanPrev_ != kNoSlot) __builtin_prefetch(&entries_[entry->scanPrev_].scanNext_);
          if (entry->scanNext_ != kNoSlot) __builtin_prefetch(&entries_[entry->scanNext_].scanPrev_);
          table_.prefetch(tableHash(entry->hash_));
        }
      if (k >= i + 2 * kStage && k - 2 * kStage < end)
        if (const FileEntry* entry = liveAt(publications[k - 2 * kStage].slot)) {
          prefetchForget(*entry);
          table_.prefetchChain(tableHash(entry->hash_));
        }
      if (k < i + kWithdrawAhead) continue;
      const Publication& p = publications[k - kWithdrawAhead];
      if (p.slot >= slotsMade_) continue;
      FileEntry& entry = entries_[p.slot];
      if (!entry.live() || static_cast<uint32_t>(entry.seq()) != p.seq) continue;
      if (!entry.removeOneSource(clientId)) continue;
      ++removed;
      if (entry.sourceCount() == 0) dropEntry(p.slot);
    }
    i = end;
  }
  addFileCount(-removed);
}

void FileIndex::removeClientFiles(uint32_t clientId) {
  int32_t removed = 0;
  {
    i4_write_lock guard(indexLock_);
    for (uint32_t slot = 0; slot < slotsMade_; ++slot) {
      FileEntry& entry = entries_[slot];
      if (!entry.live()) continue;
      removed += entry.removeSources(clientId);
      if (entry.sourceCount() == 0) dropEntry(slot);
    }
  }
  addFileCount(-removed);
}

std::unique_ptr<Meta> FileIndex::recordOf(const FileEntry& entry) const {
  auto copy = std::make_unique<Meta>();
  copy->setHash(entry.hash());
  copy->setClientId(entry.sourceCount() > 0 ? entry.source(0).clientId : 0);
  copy->setPort(entry.sourceCount() > 0 ? entry.source(0).port : 0);
  entry.record()->unpackTags(*copy, entry.sourceCount());
  return copy;
}

void FileIndex::search(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId) {
  scan(search, results, max, searcherId);
}

void FileIndex::scan(Search& search, FoundFiles& results, int32_t max, uint32_t searcherId) {
  const bool resuming = search.resumeBucket() >= 0;
  const uint32_t startList = resuming ? static_cast<uint32_t>(search.resumeBucket()) : 0;
  const uint64_t after = resuming ? search.resumeOrder() : 0;
  int32_t found = 0;
  for (uint32_t list = startList; list < scanHeads_.size(); ++list) {
    for (uint32_t slot = scanHeads_[list]; slot != kNoSlot; slot = entries_[slot].scanNext_) {
      const FileEntry& entry = entries_[slot];
      // The list is in entering order: what the last page returned comes first.
      if (resuming && list == startList && entry.seq() <= after) continue;
      if (!visibleTo(entry, searcherId) ||
          !search.matchesPacked(entry.record()->tags(entry.availability())) || !readableBy(entry, search))
        continue;
      results.push_back(&entry);
      if (++found >= max) {
        search.setResumeOrder(static_cast<int32_t>(list), entry.seq());
        return;
      }
    }
  }
  search.setResume(-1, 0);
}

void FileIndex::addFileCount(int32_t delta) {
  if (delta == 0) return;
  i4_lock countGuard(fileCountLock_);
  fileCount_ += delta;
}

int32_t FileIndex::fileCount() {
  i4_lock guard(fileCountLock_);
  return fileCount_;
}

bool FileIndex::isAllowed(Meta& record) {
  for (PtrList::Node* n = filters_.head(); n->item; n = n->next)
    if (static_cast<Filter*>(n->item)->matches(record)) return false;
  return true;
}

bool FileIndex::isAllowed(const PackedTags& tags) {
  for (PtrList::Node* n = filters_.head(); n->item; n = n->next)
    if (static_cast<Filter*>(n->item)->matchesPacked(tags)) return false;
  return true;
}

void FileIndex::addFilter(Filter* filter) { filters_.append(filter); }

namespace {
std::atomic<FileIndex*> theFileIndex{nullptr};
}

FileIndex* fileIndex() { return theFileIndex.load(); }

void setFileIndex(FileIndex* index) { delete theFileIndex.exchange(index); }
