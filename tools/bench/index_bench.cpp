// Benchmarks of the file index and the keyword index with 10,000 and 1,000,000
// published records (10,000,000 with OMBRIX_BENCH_LONG=1; 100,000,000 alone with
// OMBRIX_BENCH_HUGE=1): publish throughput, one
// search page per query with its median and 99th percentile, a departing client's
// withdrawal, memory per record, and searches on 1 or 8 threads while another thread
// publishes and withdraws, and the wait of a search beside a fresh fill. Every call runs
// under the index lock exactly as the client handlers make it: publish and withdraw
// take the lock themselves, a search page is searched and serialised into its 0x33
// answer while the lock is held shared. The SQLite FTS5 reference (sqlite_bench.cpp)
// runs the same operations on the same corpus.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/thread/rw_lock.h"
#include "server/records/file_list.h"
#include "server/records/huge_chunks.h"
#include "server/records/meta_tag.h"
#include "server/search/file_index.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "server/service/client_messages.h"
#include "server/tasks/packet.h"
#include "tools/bench/bench_corpus.h"
#include "tools/bench/frame_bench.h"
#include "tools/bench/latency_counters.h"
#include "tools/bench/sqlite_bench.h"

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

uint32_t clientCount(uint32_t records) {
  return (records + bench::kRecordsPerClient - 1) / bench::kRecordsPerClient;
}

// One client's offer: records first.. of the corpus.
void offerOf(FileList& list, uint32_t client, uint32_t records) {
  const uint32_t first = client * bench::kRecordsPerClient;
  bench::appendRecords(list, first, std::min(bench::kRecordsPerClient, records - first));
}

// One filled index kept between benchmarks of the same kind and size, with what each
// client published (as its connection would remember it); building the large ones
// takes seconds, so each is built once and reused.
struct CachedIndex {
  Kind kind = Kind::kKeyword;
  uint32_t records = 0;
  std::unique_ptr<FileIndex> index;
  std::vector<Publications> published;  // by client
};
CachedIndex cache;

void dropCache() {
  cache.index.reset();
  cache.published.clear();
  cache.published.shrink_to_fit();
  malloc_trim(0);
}

CachedIndex& cachedIndex(Kind kind, uint32_t records, bool keepPublications = true) {
  if (!cache.index || cache.kind != kind || cache.records != records) {
    dropCache();
    cache.index.reset(makeIndex(kind, kDefaultTableSize));
    cache.kind = kind;
    cache.records = records;
    const uint32_t clients = clientCount(records);
    if (keepPublications) cache.published.resize(clients);
    for (uint32_t c = 0; c < clients; ++c) {
      FileList list;
      offerOf(list, c, records);
      cache.index->publish(list, keepPublications ? &cache.published[c] : nullptr);
    }
  }
  return cache;
}

// The offers of every client in their network form, made once for all runs.
const std::vector<std::string>& offerBytes(uint32_t records) {
  static uint32_t madeFor = 0;
  static std::vector<std::string> offers;
  if (madeFor != records) {
    offers.clear();
    std::vector<uint8_t> bytes;
    for (uint32_t c = 0; c < clientCount(records); ++c) {
      FileList offer;
      offerOf(offer, c, records);
      bytes.resize(offer.byteSize());
      i4_buffer_file out(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
      offer.toNetwork(out);
      offer.deleteAll();
      offers.emplace_back(reinterpret_cast<const char*>(bytes.data()), out.tell());
    }
    madeFor = records;
  }
  return offers;
}

// Publish throughput: a fresh index takes `records` records in offers of 100, one
// client's each, as the server takes them: an offer's bytes, as a connection received
// them, read straight into the index (publishOffer). "PublishRecords" takes the same
// offers as lists of records (publish), each list made just before it is published.
// Only the publish calls are timed.
void publishBench(benchmark::State& state, Kind kind, uint32_t records, bool asRecords) {
  dropCache();
  const std::vector<std::string>* offers = asRecords ? nullptr : &offerBytes(records);
  for (auto _ : state) {
    std::unique_ptr<FileIndex> index(makeIndex(kind, kDefaultTableSize));
    std::chrono::steady_clock::duration timed{};
    for (uint32_t c = 0; c < clientCount(records); ++c) {
      if (asRecords) {
        FileList offer;
        offerOf(offer, c, records);
        const auto start = std::chrono::steady_clock::now();
        index->publish(offer);
        timed += std::chrono::steady_clock::now() - start;
        continue;
      }
      const std::string& bytes = (*offers)[c];
      i4_buffer_file in(const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0);
      const auto start = std::chrono::steady_clock::now();
      index->publishOffer(in, bench::clientOf(c * bench::kRecordsPerClient), 4662);
      timed += std::chrono::steady_clock::now() - start;
    }
    state.SetIterationTime(std::chrono::duration<double>(timed).count());
    index.reset();
  }
  state.SetItemsProcessed(state.iterations() * records);
}

// Fills the cache for `records` the way connections fill an index, for the sizes whose
// offers do not all fit in memory at once: each client's offer is made in its network
// form and published as received (publishOffer), its publications kept; only the
// publishOffer calls are timed. Gives their time.
std::chrono::steady_clock::duration fillByOffers(Kind kind, uint32_t records) {
  dropCache();
  cache.index.reset(makeIndex(kind, kDefaultTableSize));
  cache.kind = kind;
  cache.records = records;
  const uint32_t clients = clientCount(records);
  cache.published.resize(clients);
  std::chrono::steady_clock::duration timed{};
  std::vector<uint8_t> bytes;
  for (uint32_t c = 0; c < clients; ++c) {
    FileList offer;
    offerOf(offer, c, records);
    bytes.resize(offer.byteSize());
    i4_buffer_file out(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    offer.toNetwork(out);
    offer.deleteAll();
    i4_buffer_file in(reinterpret_cast<char*>(bytes.data()), out.tell(), 0);
    const auto start = std::chrono::steady_clock::now();
    cache.index->publishOffer(in, bench::clientOf(c * bench::kRecordsPerClient), 4662, &cache.published[c]);
    timed += std::chrono::steady_clock::now() - start;
    cache.published[c].shrink_to_fit();
  }
  return timed;
}

// Sizes at or above this (or the size OMBRIX_BENCH_HUGE names) are filled by
// fillByOffers, their memory measured as they fill.
constexpr uint32_t kHugeRecords = 100000000u;
uint32_t hugeRecords = kHugeRecords;

// Memory per record: the heap in use (malloc's count of allocated bytes, chunk
// overhead included) and the resident set, before and after filling the index, and
// the heap by part: the entries, the file table, the word lists (each its arenas and
// tables, as made) and what is left, the records (their arena and malloc's blocks).
// What the connections remember of their publications is not the index's and not
// counted. A huge size is filled by offers, its publish rate said beside.
void memoryBench(benchmark::State& state, Kind kind, uint32_t records) {
  for (auto _ : state) {
    dropCache();
    const size_t heapBefore = bench::heapInUse();
    const size_t rssBefore = bench::residentBytes();
    const uint64_t chunksBefore = HugeChunks::mappedBytes();
    const bool huge = records >= kHugeRecords || records == hugeRecords;
    double publishSeconds = 0;
    if (huge)
      publishSeconds = std::chrono::duration<double>(fillByOffers(kind, records)).count();
    else
      cachedIndex(kind, records, false);
    uint64_t publications = 0;
    for (const Publications& p : cache.published) publications += p.capacity() * sizeof(Publication);
    publications += cache.published.capacity() * sizeof(Publications);
    const size_t heapAfter = bench::heapInUse() - publications;
    // The part of the heap in the index's own 2 MiB chunks; the rest is malloc's.
    state.counters["chunk_B_per_record"] =
        static_cast<double>(HugeChunks::mappedBytes() - chunksBefore) / records;
    const size_t rssAfter = bench::residentBytes() - publications;
    state.counters["heap_B_per_record"] = static_cast<double>(heapAfter - heapBefore) / records;
    state.counters["rss_B_per_record"] =
        rssAfter > rssBefore ? static_cast<double>(rssAfter - rssBefore) / records : 0.0;
    FileIndex::MemoryParts parts;
    {
      i4_read_lock guard(cache.index->indexLock());
      parts = cache.index->memoryParts();
    }
    const double heap = static_cast<double>(heapAfter - heapBefore);
    state.counters["entries_B"] = static_cast<double>(parts.entries) / records;
    state.counters["file_table_B"] = static_cast<double>(parts.fileTable) / records;
    state.counters["word_lists_B"] = static_cast<double>(parts.wordLists) / records;
    state.counters["records_B"] =
        (heap - static_cast<double>(parts.entries + parts.fileTable + parts.wordLists)) / records;
    if (huge) {
      state.counters["publish_per_s"] = records / publishSeconds;
    } else {
      dropCache();  // the next benchmarks want the publications kept
    }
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

// A first page, searched and serialised under the index lock (shared); gives the count.
size_t searchPage(FileIndex& index, Query q) {
  Search search;
  buildSearch(search, q);
  FoundFiles results;
  Packet* page;
  {
    i4_read_lock guard(index.indexLock());
    index.search(search, results, kPageSize, kHighSearcher);
    page = makeFoundFilesMessage(kOpSearchResults, results);
  }
  benchmark::DoNotOptimize(page);
  delete page;
  return results.size();
}

void searchBench(benchmark::State& state, Kind kind, uint32_t records, Query q) {
  FileIndex& index = *cachedIndex(kind, records).index;
  int64_t found = 0;
  bench::timeEachIteration(state, [&] { found += static_cast<int64_t>(searchPage(index, q)); });
  state.counters["results_per_page"] =
      benchmark::Counter(static_cast<double>(found) / std::max<int64_t>(1, state.iterations()));
}

// A departing client with 100 files: its connection withdraws what it published. The
// clients are taken all over the index in turn (old and new, small and large words),
// and each one's files are offered again, untimed, so the index keeps its size.
void removeBench(benchmark::State& state, Kind kind, uint32_t records) {
  CachedIndex& filled = cachedIndex(kind, records);
  const uint32_t clients = clientCount(records);
  uint32_t next = 0;
  uint32_t client = 0;
  bench::timeEachIteration(
      state,
      [&] {
        client = next++ * 7919u % clients;  // a stride prime to the number of clients
        filled.index->withdraw(filled.published[client], bench::clientOf(client * bench::kRecordsPerClient));
      },
      [&] {
        FileList list;
        offerOf(list, client, records);
        filled.published[client].clear();
        filled.index->publish(list, &filled.published[client]);
      });
}

// Searches (the four queries in turn) on `threads` threads for a fixed time while one
// more thread keeps withdrawing clients and publishing their files again: searches per
// second in all, and the writer's departures per second.
void concurrentBench(benchmark::State& state, uint32_t records, int threads) {
  CachedIndex& filled = cachedIndex(Kind::kKeyword, records);
  const uint32_t clients = clientCount(records);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> searches{0};
    int64_t departures = 0;
    std::thread writer([&] {
      for (uint32_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        const uint32_t client = n * 7919u % clients;
        filled.index->withdraw(filled.published[client], bench::clientOf(client * bench::kRecordsPerClient));
        FileList list;
        offerOf(list, client, records);
        filled.published[client].clear();
        filled.index->publish(list, &filled.published[client]);
        ++departures;
      }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t)
      readers.emplace_back([&, t] {
        int64_t mine = 0;
        for (int n = t; !stop.load(std::memory_order_relaxed); ++n, ++mine)
          searchPage(*filled.index, static_cast<Query>(n % 4));
        searches += mine;
      });
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    for (std::thread& r : readers) r.join();
    writer.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["searches_per_s"] = static_cast<double>(searches.load()) / seconds;
    state.counters["departures_per_s"] = static_cast<double>(departures) / seconds;
  }
}

// A search's wait beside a fresh fill: one thread publishes the offers of `records`
// records into a new index while another searches for the word nobody has (a page that
// costs well under a microsecond, so its time is the wait for the index lock) again and
// again. The longest waits say how long one step of publishing holds the lock, growth
// of the index's arrays included.
void searchBesideFillBench(benchmark::State& state, uint32_t records) {
  dropCache();
  const std::vector<std::string>& offers = offerBytes(records);
  for (auto _ : state) {
    std::unique_ptr<FileIndex> index(makeIndex(Kind::kKeyword, kDefaultTableSize));
    std::atomic<bool> stop{false};
    std::vector<double> micros;
    micros.reserve(1u << 22);
    std::thread reader([&] {
      using Clock = std::chrono::steady_clock;
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::time_point start = Clock::now();
        searchPage(*index, Query::kMissing);
        micros.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1e6);
      }
    });
    // The writer's own offers, each timed without the memory made ready before it
    // (done first, as publishing does it before taking the lock): a wait far longer
    // than the longest offer is not the index's.
    double offerMax = 0;
    uint32_t offersOver1ms = 0;
    for (uint32_t c = 0; c < clientCount(records); ++c) {
      const std::string& bytes = offers[c];
      i4_buffer_file in(const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 0);
      HugeChunks::prepare();
      const auto start = std::chrono::steady_clock::now();
      index->publishOffer(in, bench::clientOf(c * bench::kRecordsPerClient), 4662);
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e6;
      offerMax = std::max(offerMax, took);
      if (took > 1000.0) ++offersOver1ms;
    }
    stop = true;
    reader.join();
    state.counters["offer_max_us"] = offerMax;
    state.counters["offers_over_1ms"] = offersOver1ms;
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) continue;
    auto at = [&](double share) {
      return micros[std::min(micros.size() - 1, static_cast<size_t>(micros.size() * share))];
    };
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["p99999_us"] = at(0.99999);
    state.counters["max_us"] = micros.back();
    state.counters["over_1ms"] =
        static_cast<double>(micros.end() - std::upper_bound(micros.begin(), micros.end(), 1000.0));
    index.reset();
  }
}

std::string label(const char* what, Kind kind, uint32_t records) {
  return std::string(what) + "/" + kindName(kind) + "/records:" + std::to_string(records);
}

void registerAll() {
  std::vector<uint32_t> sizes = {10000u, 1000000u};
  const char* longRun = std::getenv("OMBRIX_BENCH_LONG");
  if (longRun && std::strcmp(longRun, "1") == 0) sizes.push_back(10000000u);
  // 100,000,000 records: the keyword index's memory, publish rate, pages and departures
  // only (the same corpus; 16 GiB and a few minutes).
  // OMBRIX_BENCH_HUGE=<n> runs them at n records instead (a machine with less memory).
  const char* hugeRun = std::getenv("OMBRIX_BENCH_HUGE");
  if (hugeRun && *hugeRun) {
    const uint32_t huge =
        std::strcmp(hugeRun, "1") == 0 ? kHugeRecords : static_cast<uint32_t>(std::atol(hugeRun));
    hugeRecords = huge;
    benchmark::RegisterBenchmark(label("Memory", Kind::kKeyword, huge).c_str(), memoryBench, Kind::kKeyword,
                                 huge)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (Query q : {Query::kCommon, Query::kRare, Query::kMissing, Query::kPair})
      benchmark::RegisterBenchmark((label("SearchPage", Kind::kKeyword, huge) + "/" + queryName(q)).c_str(),
                                   searchBench, Kind::kKeyword, huge, q)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(label("RemoveClient", Kind::kKeyword, huge).c_str(), removeBench,
                                 Kind::kKeyword, huge)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    return;
  }
  for (uint32_t records : sizes) {
    for (Kind kind : {Kind::kKeyword, Kind::kPlain}) {
      // A full scan of ten million records is seconds a page: the plain kind stops at a million.
      if (kind == Kind::kPlain && records > 1000000u) continue;
      for (bool asRecords : {false, true})
        benchmark::RegisterBenchmark(label(asRecords ? "PublishRecords" : "Publish", kind, records).c_str(),
                                     publishBench, kind, records, asRecords)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(label("Memory", kind, records).c_str(), memoryBench, kind, records)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
      for (Query q : {Query::kCommon, Query::kRare, Query::kMissing, Query::kPair})
        benchmark::RegisterBenchmark((label("SearchPage", kind, records) + "/" + queryName(q)).c_str(),
                                     searchBench, kind, records, q)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(label("RemoveClient", kind, records).c_str(), removeBench, kind, records)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
    if (records >= 1000000u)
      benchmark::RegisterBenchmark(("SearchBesideFill/keyword/records:" + std::to_string(records)).c_str(),
                                   searchBesideFillBench, records)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    if (records >= 1000000u)
      for (int threads : {1, 8})
        benchmark::RegisterBenchmark(("Concurrent/keyword/records:" + std::to_string(records) +
                                      "/searchers:" + std::to_string(threads))
                                         .c_str(),
                                     concurrentBench, records, threads)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
  }
  registerSqliteBenchmarks();
  registerFrameBenchmarks();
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
