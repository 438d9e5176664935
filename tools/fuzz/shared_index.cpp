#include "tools/fuzz/shared_index.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "i4min/file/buffer_file.h"
#include "i4min/thread/rw_lock.h"
#include "server/search/file_index.h"
#include "server/search/filter.h"
#include "server/search/keyword_index.h"
#include "tools/fuzz/fuzz_support.h"

namespace fuzz {
namespace {

constexpr uint32_t kBuckets = 31;

// An index that outlives setFileIndex: the delete with which setFileIndex drops the
// index it replaces runs this destroying delete, which keeps the object for the next
// input instead.
template <class Index>
class Kept final : public Index {
 public:
  void operator delete(Kept*, std::destroying_delete_t) {}
};

// What an emptied index holds besides its records: a kept index is as its warm-up
// left it when all of this is.
struct Shape {
  int32_t files = 0;
  uint32_t entries = 0;
  uint32_t buckets = 0;
  uint32_t scanLists = 0;
  uint32_t keywords = 0;
  uint64_t bytes = 0;
  bool operator==(const Shape&) const = default;
};

Shape shapeOf(FileIndex& index) {
  Shape shape;
  shape.files = index.fileCount();
  {
    i4_read_lock guard(index.indexLock());
    shape.entries = index.entryCount();
    shape.buckets = index.bucketCount();
    shape.scanLists = index.scanListCount();
    shape.bytes = index.memoryBytes();
  }
  if (auto* keyword = dynamic_cast<KeywordIndex*>(&index)) {
    i4_read_lock guard(keyword->indexLock());
    shape.keywords = keyword->keywordCount();
  }
  return shape;
}

// Empties the index and has it file and withdraw one record, so that it holds what any
// input's first publication makes (its first arena chunk), and gives its shape then.
Shape warmUp(FileIndex& index) {
  index.initialise(kBuckets);
  const uint32_t client = 0x0D00000D;
  const std::string offer = u32(1) + recordBytes(0xEE, 0, 0, {stringTag(std::string(1, '\x01'), "warm up")});
  i4_buffer_file in = readStream(offer);
  Publications made;
  FUZZ_CHECK(index.publishOffer(in, client, 4662, &made));
  FUZZ_CHECK(made.size() == 1);
  index.withdraw(made, client);
  return shapeOf(index);
}

struct Slot {
  FileIndex* index = nullptr;  // never destroyed
  Shape warm;
};

std::map<std::pair<bool, std::string>, Slot>& slots() {
  static auto* kept = new std::map<std::pair<bool, std::string>, Slot>;
  return *kept;
}

FileIndex* makeIndex(bool keyword, const char* filter, bool kept) {
  FileIndex* index;
  if (kept)
    index = keyword ? static_cast<FileIndex*>(new Kept<KeywordIndex>) : new Kept<FileIndex>;
  else
    index = keyword ? new KeywordIndex : new FileIndex;
  if (filter) index->addFilter(new Filter(parseFilter(filter)));
  return index;
}

Slot* current = nullptr;  // the kept index installed, if one is
IndexReuse reuse;

void report() {
  std::fprintf(stderr, "kept file indexes: %llu inputs, %llu of them left one to be initialised again\n",
               static_cast<unsigned long long>(reuse.inputs),
               static_cast<unsigned long long>(reuse.initialised));
}

}  // namespace

FileIndex& installIndex(bool keyword, const char* filter, bool fresh) {
  FUZZ_CHECK(fileIndex() == nullptr);
  if (fresh) {
    FileIndex* index = makeIndex(keyword, filter, false);
    index->initialise(kBuckets);
    setFileIndex(index);
    return *index;
  }
  Slot& slot = slots()[{keyword, filter ? filter : ""}];
  if (slot.index == nullptr) {
    if (slots().size() == 1) std::atexit(report);
    slot.index = makeIndex(keyword, filter, true);
    slot.warm = warmUp(*slot.index);
  }
  ++reuse.inputs;
  current = &slot;
  setFileIndex(slot.index);
  return *slot.index;
}

void uninstallIndex() {
  FileIndex* index = fileIndex();
  FUZZ_CHECK(index != nullptr);
  FUZZ_CHECK(index->fileCount() == 0);
  setFileIndex(nullptr);  // a kept index stays, a fresh one is destroyed
  if (current == nullptr) return;
  Slot& slot = *current;
  current = nullptr;
  FUZZ_CHECK(slot.index == index);
  const Shape left = shapeOf(*index);
  FUZZ_CHECK(left.entries == 0 && left.keywords == 0);
  if (left == slot.warm) return;
  // Its tables grew, or an arena holds more than after the warm-up: as new again.
  ++reuse.initialised;
  const Shape before = slot.warm;
  slot.warm = warmUp(*index);
  // The same tables as new; only what a clear keeps (vectors' room) may have grown.
  FUZZ_CHECK(slot.warm.buckets == before.buckets && slot.warm.scanLists == before.scanLists);
}

IndexReuse indexReuse() { return reuse; }

}  // namespace fuzz
