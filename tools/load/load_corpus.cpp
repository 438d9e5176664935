/*
 * Takes each record from the benchmark corpus and changes at most its size, so a record depends on
 * its number and largeFiles alone.
 */
#include "tools/load/load_corpus.h"

#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/bench/bench_corpus.h"
#include "tools/client/file_size.h"

namespace load {

bool isLargeRecord(uint32_t n) { return n % kLargeEvery == kLargeEvery - 1; }

Meta* makeLoadRecord(uint32_t n, bool largeFiles) {
  Meta* record = bench::makeRecord(n);
  if (largeFiles && isLargeRecord(n)) {
    uint64_t size = 0;
    fileSize(*record, size);
    // Adding 2^32 to the size read back gives 4 GiB or more: 1000 becomes 4294968296.
    setFileSize(*record, (uint64_t{1} << 32) + size);
  }
  return record;
}

void appendLoadRecords(FileList& list, uint32_t first, uint32_t count, bool largeFiles) {
  for (uint32_t i = 0; i < count; ++i) list.append(makeLoadRecord(first + i, largeFiles));
}

}  // namespace load
