// Benchmarks of the file index and the keyword index with 10,000 and 1,000,000
// published records: publish throughput, one search page (keyword path and full scan),
// a departing client's removeClientFiles, and memory per record. Every call runs under
// the index lock exactly as the client handlers make it: publish takes the lock
// itself, a search page is searched and serialised into its 0x33 answer while the lock
// is held, removeClientFiles takes the lock itself.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "i4min/thread/critical_section.h"
#include "server/records/file_list.h"
#include "server/records/meta_tag.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "server/service/client_messages.h"
#include "server/service/file_index.h"
#include "server/tasks/packet.h"
#include "tools/bench/bench_corpus.h"

namespace {

constexpr uint32_t kDefaultTableSize = 2333;  // the server's default tableSize
constexpr int32_t kPageSize = 200;            // the server's results limit
constexpr uint32_t kHighSearcher = 0x0100007F;

enum class Kind { kKeyword, kPlain };
const char* kindName(Kind kind) { return kind == Kind::kKeyword ? "keyword" : "plain"; }

FileIndex* makeIndex(Kind kind, uint32_t tableSize) {
  FileIndex* index = kind == Kind::kKeyword ? static_cast<FileIndex*>(new KeywordIndex) : new FileIndex;
  index->initialise(tableSize);
  return index;
}

// Publishes records 0..count-1 as the clients offer them: one list per client.
void publishAll(FileIndex& index, uint32_t count) {
  for (uint32_t first = 0; first < count; first += bench::kRecordsPerClient) {
    FileList list;
    bench::appendRecords(list, first, std::min(bench::kRecordsPerClient, count - first));
    index.publish(list);
  }
}

// One filled index kept between benchmarks of the same kind and size; building the
// million-record index takes seconds, so it is built once and reused.
struct CachedIndex {
  Kind kind = Kind::kKeyword;
  uint32_t records = 0;
  std::unique_ptr<FileIndex> index;
};
CachedIndex cache;

void dropCache() {
  cache.index.reset();
  malloc_trim(0);
}

FileIndex& cachedIndex(Kind kind, uint32_t records) {
  if (!cache.index || cache.kind != kind || cache.records != records) {
    dropCache();
    cache.index.reset(makeIndex(kind, kDefaultTableSize));
    cache.kind = kind;
    cache.records = records;
    publishAll(*cache.index, records);
  }
  return *cache.index;
}

// Publish throughput: a fresh index takes `records` records in lists of 100 (one
// client's offer each). Only publish is timed; making the records and destroying
// the index are not.
void publishBench(benchmark::State& state, Kind kind, uint32_t records, uint32_t tableSize) {
  dropCache();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<FileIndex> index(makeIndex(kind, tableSize));
    std::vector<std::unique_ptr<FileList>> offers;
    for (uint32_t first = 0; first < records; first += bench::kRecordsPerClient) {
      offers.emplace_back(new FileList);
      bench::appendRecords(*offers.back(), first, std::min(bench::kRecordsPerClient, records - first));
    }
    state.ResumeTiming();
    for (auto& offer : offers) index->publish(*offer);
    state.PauseTiming();
    offers.clear();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

// Memory per record: the heap in use (malloc's count of allocated bytes, chunk
// overhead included) and the resident set, before and after filling the index.
void memoryBench(benchmark::State& state, Kind kind, uint32_t records) {
  for (auto _ : state) {
    dropCache();
    const size_t heapBefore = bench::heapInUse();
    const size_t rssBefore = bench::residentBytes();
    cachedIndex(kind, records);
    const size_t heapAfter = bench::heapInUse();
    const size_t rssAfter = bench::residentBytes();
    state.counters["heap_B_per_record"] = static_cast<double>(heapAfter - heapBefore) / records;
    state.counters["rss_B_per_record"] =
        rssAfter > rssBefore ? static_cast<double>(rssAfter - rssBefore) / records : 0.0;
  }
}

enum class Query { kCommon, kRare, kMissing, kPair };
const char* queryName(Query q) {
  switch (q) {
    case Query::kCommon:
      return "common_word";
    case Query::kRare:
      return "rare_word";
    case Query::kMissing:
      return "missing_word";
    case Query::kPair:
      return "two_words";
  }
  return "?";
}

// The search a client sends for the query: search words as SN_AnyString nodes.
void buildSearch(Search& search, Query q) {
  switch (q) {
    case Query::kCommon:
      search.addCondition(new SN_AnyString(bench::vocabularyWord(0).c_str()), kBoolAnd);
      break;
    case Query::kRare:
      search.addCondition(new SN_AnyString(bench::vocabularyWord(bench::kVocabularySize - 1).c_str()),
                          kBoolAnd);
      break;
    case Query::kMissing:
      search.addCondition(new SN_AnyString(bench::missingWord()), kBoolAnd);
      break;
    case Query::kPair:  // a frequent word that rarely goes with the second one
      search.addCondition(new SN_AnyString(bench::vocabularyWord(1).c_str()), kBoolAnd);
      search.addCondition(new SN_AnyString(bench::vocabularyWord(200).c_str()), kBoolAnd);
      break;
  }
}

// One first page of a new search, searched and serialised under the index lock.
void searchBench(benchmark::State& state, Kind kind, uint32_t records, Query q) {
  FileIndex& index = cachedIndex(kind, records);
  int64_t found = 0;
  for (auto _ : state) {
    Search search;
    buildSearch(search, q);
    FileList results;
    Packet* page;
    {
      i4_lock guard(index.indexLock());
      index.search(search, results, kPageSize, kHighSearcher);
      page = makeRecordListMessage(kOpSearchResults, results);
    }
    found += results.count();
    results.clear();
    benchmark::DoNotOptimize(page);
    delete page;
  }
  state.counters["results_per_page"] =
      benchmark::Counter(static_cast<double>(found) / std::max<int64_t>(1, state.iterations()));
}

// A departing client with 100 files: removeClientFiles walks the whole table (and the
// keyword index takes the client's files out of their word lists). Its files are
// offered again, untimed, so every iteration sees the same index size.
void removeBench(benchmark::State& state, Kind kind, uint32_t records) {
  FileIndex& index = cachedIndex(kind, records);
  const uint32_t clients = (records + bench::kRecordsPerClient - 1) / bench::kRecordsPerClient;
  uint32_t next = 0;
  for (auto _ : state) {
    const uint32_t first = (next++ % clients) * bench::kRecordsPerClient;
    index.removeClientFiles(bench::clientOf(first));
    state.PauseTiming();
    FileList list;
    bench::appendRecords(list, first, std::min(bench::kRecordsPerClient, records - first));
    index.publish(list);
    state.ResumeTiming();
  }
}

std::string label(const char* what, Kind kind, uint32_t records) {
  return std::string(what) + "/" + kindName(kind) + "/records:" + std::to_string(records);
}

void registerAll() {
  for (uint32_t records : {10000u, 1000000u}) {
    const benchmark::TimeUnit unit = records > 100000 ? benchmark::kMillisecond : benchmark::kMicrosecond;
    for (Kind kind : {Kind::kKeyword, Kind::kPlain}) {
      benchmark::RegisterBenchmark(label("Publish", kind, records).c_str(), publishBench, kind, records,
                                   kDefaultTableSize)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(label("Memory", kind, records).c_str(), memoryBench, kind, records)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      for (Query q : {Query::kCommon, Query::kRare, Query::kMissing, Query::kPair})
        benchmark::RegisterBenchmark((label("SearchPage", kind, records) + "/" + queryName(q)).c_str(),
                                     searchBench, kind, records, q)
            ->Unit(unit);
      benchmark::RegisterBenchmark(label("RemoveClient", kind, records).c_str(), removeBench, kind, records)
          ->Unit(unit);
    }
  }
  // The same million records in a table of a million buckets instead of the default:
  // how much of publish is the walk of long buckets.
  benchmark::RegisterBenchmark("Publish/keyword/records:1000000/table:1000003", publishBench, Kind::kKeyword,
                               1000000u, 1000003u)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  fillTagTable();
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dropCache();
  return 0;
}
