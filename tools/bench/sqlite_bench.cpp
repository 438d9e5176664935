// The reference benchmarks: the same corpus and the same operations as index_bench.cpp,
// in SQLite FTS5 (sqlite_reference.h), named with the kind "sqlite": publish
// throughput, memory per record, one search page per query, and a departing client's
// 100 rows deleted.
#include "tools/bench/sqlite_bench.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/records/file_list.h"
#include "tools/bench/bench_corpus.h"
#include "tools/bench/latency_counters.h"
#include "tools/bench/sqlite_reference.h"

namespace {

// One filled database kept between benchmarks of the same size, as the index is.
struct CachedDatabase {
  uint32_t records = 0;
  std::unique_ptr<SqliteReference> db;
};
CachedDatabase cache;

void dropCache() {
  cache.db.reset();
  malloc_trim(0);
}

SqliteReference& cachedDatabase(uint32_t records) {
  if (!cache.db || cache.records != records) {
    dropCache();
    cache.db = std::make_unique<SqliteReference>();
    cache.records = records;
    cache.db->insertRange(0, records);
  }
  return *cache.db;
}

// Publish throughput: a fresh database takes `records` rows, one transaction per
// client's 100, each offer made just before it is inserted (as the index benchmark
// does). Only the inserts are timed.
void publishBench(benchmark::State& state, uint32_t records) {
  dropCache();
  for (auto _ : state) {
    auto db = std::make_unique<SqliteReference>();
    std::chrono::steady_clock::duration timed{};
    for (uint32_t first = 0; first < records; first += bench::kRecordsPerClient) {
      FileList offer;
      bench::appendRecords(offer, first, std::min(bench::kRecordsPerClient, records - first));
      const auto start = std::chrono::steady_clock::now();
      db->insert(offer);
      timed += std::chrono::steady_clock::now() - start;
      offer.deleteAll();
    }
    state.SetIterationTime(std::chrono::duration<double>(timed).count());
    db.reset();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

// Memory per record: the heap SQLite reports it has allocated and the resident set,
// before and after filling the database.
void memoryBench(benchmark::State& state, uint32_t records) {
  for (auto _ : state) {
    dropCache();
    const int64_t heapBefore = SqliteReference::heapInUse();
    const size_t rssBefore = bench::residentBytes();
    cachedDatabase(records);
    const int64_t heapAfter = SqliteReference::heapInUse();
    const size_t rssAfter = bench::residentBytes();
    state.counters["heap_B_per_record"] = static_cast<double>(heapAfter - heapBefore) / records;
    state.counters["rss_B_per_record"] =
        rssAfter > rssBefore ? static_cast<double>(rssAfter - rssBefore) / records : 0.0;
  }
}

// The queries of index_bench.cpp as FTS5 MATCH expressions on the name.
struct Query {
  const char* name;
  std::string match;
};
std::vector<Query> queries() {
  auto quoted = [](const std::string& word) { return '"' + word + '"'; };
  return {
      {"common_word", quoted(bench::vocabularyWord(0))},
      {"rare_word", quoted(bench::vocabularyWord(bench::kVocabularySize - 1))},
      {"missing_word", quoted(bench::missingWord())},
      // A frequent word that rarely goes with the second one.
      {"two_words", quoted(bench::vocabularyWord(1)) + " AND " + quoted(bench::vocabularyWord(200))},
  };
}

// One first page of a search: at most 201 rows in rowid order, every column read.
void searchBench(benchmark::State& state, uint32_t records, std::string match) {
  SqliteReference& db = cachedDatabase(records);
  int64_t found = 0;
  bench::timeEachIteration(state, [&] { found += db.searchPage(match); });
  state.counters["results_per_page"] =
      benchmark::Counter(static_cast<double>(found) / std::max<int64_t>(1, state.iterations()));
}

// A departing client: its 100 rows deleted through the owner index. They are inserted
// again, untimed, so every iteration sees the same database size.
void removeBench(benchmark::State& state, uint32_t records) {
  SqliteReference& db = cachedDatabase(records);
  const uint32_t clients = (records + bench::kRecordsPerClient - 1) / bench::kRecordsPerClient;
  uint32_t next = 0;
  uint32_t first = 0;
  bench::timeEachIteration(
      state,
      [&] {
        // Clients all over the table in turn: a stride that is prime to their number.
        first = (next++ * 7919u % clients) * bench::kRecordsPerClient;
        db.removeClient(bench::clientOf(first));
      },
      [&] { db.insertRange(first, std::min(bench::kRecordsPerClient, records - first)); });
}

std::string label(const char* what, uint32_t records) {
  return std::string(what) + "/sqlite/records:" + std::to_string(records);
}

}  // namespace

void registerSqliteBenchmarks() {
  std::vector<uint32_t> sizes = {10000u, 1000000u};
  const char* longRun = std::getenv("OMBRIX_BENCH_LONG");
  if (longRun && std::strcmp(longRun, "1") == 0) sizes.push_back(10000000u);
  // Searches and removals are timed in microseconds at every size: SQLite's take tens
  // to hundreds of them, which milliseconds would show with one or two digits.
  const benchmark::TimeUnit unit = benchmark::kMicrosecond;
  for (uint32_t records : sizes) {
    benchmark::RegisterBenchmark(label("Publish", records).c_str(), publishBench, records)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(label("Memory", records).c_str(), memoryBench, records)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (const Query& q : queries())
      benchmark::RegisterBenchmark((label("SearchPage", records) + "/" + q.name).c_str(), searchBench,
                                   records, q.match)
          ->UseManualTime()
          ->Unit(unit);
    benchmark::RegisterBenchmark(label("RemoveClient", records).c_str(), removeBench, records)
        ->UseManualTime()
        ->Unit(unit);
  }
}
