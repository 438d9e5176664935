/*
 * Measures what zlib compression costs and saves on server frames, in both directions. One index,
 * filled on first use, supplies a search page that is timed from search to finished packet, with
 * or without compression. The same page's fields then go through zlib alone at chosen levels, so
 * its cost can be read apart from the search. The other direction packs one large offer beforehand
 * and times only its inflating and the release of the result. Each benchmark reports its plain and
 * wire frame sizes as counters.
 */
#include "tools/bench/frame_bench.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/thread/rw_lock.h"
#include "server/core/frame_codec.h"
#include "server/records/file_list.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "server/service/client_messages.h"
#include "server/tasks/packet.h"
#include "tools/bench/bench_corpus.h"
#include "tools/bench/latency_counters.h"

namespace {

constexpr uint32_t kRecords = 10000;
constexpr int32_t kPageSize = 200;
constexpr uint32_t kHighSearcher = 0x0100007F;

// A keyword index of the corpus, filled once.
KeywordIndex& corpusIndex() {
  // Built by the first caller and never deleted, so the page benchmarks share one filled index
  // until the process ends.
  static KeywordIndex* index = [] {
    auto* made = new KeywordIndex;
    made->initialise(2333);
    // Each pass publishes one client's 100 records, 100 passes in all. kRecords must stay a
    // multiple of kRecordsPerClient: with 10050 the last list would still run on to record 10099.
    for (uint32_t first = 0; first < kRecords; first += bench::kRecordsPerClient) {
      FileList list;
      bench::appendRecords(list, first, bench::kRecordsPerClient);
      made->publish(list);
    }
    return made;
  }();
  return *index;
}

// The first page of a search for the most common word (201 results), as the client
// handler builds it: searched and serialised under the index lock, flag appended.
Packet* commonWordPage() {
  KeywordIndex& index = corpusIndex();
  Search search;
  search.addCondition(new SN_AnyString(bench::vocabularyWord(0).c_str()), kBoolAnd);
  FoundFiles results;
  Packet* page;
  {
    i4_read_lock guard(index.indexLock());
    index.search(search, results, kPageSize, kHighSearcher);
    page = makeFoundFilesMessage(kOpSearchResults, results);
  }
  // The flag goes behind the results already in the body, so it must be written before finish().
  // The caller owns the returned packet.
  write_8(page->body(), 1);
  page->finish();
  return page;
}

double frameBytes(const Packet& page) { return static_cast<double>(Packet::kHeaderSize + page.bodyLength()); }

void pageBench(benchmark::State& state, bool compress) {
  double plain = 0;
  double wire = 0;
  bench::timeEachIteration(state, [&] {
    std::unique_ptr<Packet> page(commonWordPage());
    // Read before compress() changes the body; without compression both counters come out equal.
    plain = frameBytes(*page);
    if (compress) page->compress();
    wire = frameBytes(*page);
    benchmark::DoNotOptimize(page.get());
  });
  state.counters["plain_frame_bytes"] = plain;
  state.counters["wire_frame_bytes"] = wire;
}

// The page's fields alone through compress2 at the given level.
void levelBench(benchmark::State& state, int level) {
  std::unique_ptr<Packet> page(commonWordPage());
  // The first body byte stays outside the compressed data, so the wire size adds it back: a
  // 1000-byte body whose 999 field bytes pack to 400 counts as the header plus 401.
  const uint8_t* fields = page->body().buffer() + 1;
  const uLong length = page->bodyLength() - 1;
  std::vector<uint8_t> out(::compressBound(length));
  uLongf packed = 0;
  bench::timeEachIteration(state, [&] {
    // compress2 takes packed as the room in out and overwrites it with the packed size, so it is
    // set again before each call.
    packed = out.size();
    ::compress2(out.data(), &packed, fields, length, level);
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["plain_frame_bytes"] = frameBytes(*page);
  state.counters["wire_frame_bytes"] = static_cast<double>(Packet::kHeaderSize + 1 + packed);
}

// The fields of one offer of the whole corpus (what a client sends to publish it).
std::string offerFields() {
  FileList list;
  bench::appendRecords(list, 0, kRecords);
  // 64 MiB leaves about 6,700 bytes for each of the 10,000 records; only the bytes written are
  // copied out.
  std::vector<uint8_t> buffer(64u << 20);
  i4_buffer_file out(buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
  list.toNetwork(out);
  return std::string(reinterpret_cast<char*>(buffer.data()), out.tell());
}

// The server's part of a compressed publish: inflating the offer as it arrives.
void offerInflateBench(benchmark::State& state, int level) {
  const std::string fields = offerFields();
  uLongf packed = ::compressBound(fields.size());
  std::string stream(packed, '\0');
  ::compress2(reinterpret_cast<Bytef*>(stream.data()), &packed, reinterpret_cast<const Bytef*>(fields.data()),
              fields.size(), level);
  // Cuts the unused tail of the worst-case buffer, so that inflate and the wire counter see only
  // the packed bytes.
  stream.resize(packed);
  bench::timeEachIteration(state, [&] {
    FrameCodec::Output out;
    FrameCodec::inflate(reinterpret_cast<const uint8_t*>(stream.data()), static_cast<uint32_t>(stream.size()),
                        1, Packet::kMaxBodyLength - 1, out);
    benchmark::DoNotOptimize(out.buffer);
    // Released in every iteration, or each would leave a whole inflated offer behind.
    free4(out.buffer);
  });
  state.counters["plain_frame_bytes"] = static_cast<double>(Packet::kHeaderSize + 1 + fields.size());
  state.counters["wire_frame_bytes"] = static_cast<double>(Packet::kHeaderSize + 1 + stream.size());
}

}  // namespace

void registerFrameBenchmarks() {
  for (bool compress : {false, true})
    benchmark::RegisterBenchmark(compress ? "Frames/page/compressed" : "Frames/page/plain", pageBench,
                                 compress)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  for (int level : {1, 6, 9})
    benchmark::RegisterBenchmark(("Frames/page_fields/level:" + std::to_string(level)).c_str(), levelBench,
                                 level)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  // The 10000 in the name is plain text and has to follow kRecords by hand.
  for (int level : {1, 6})
    benchmark::RegisterBenchmark(("Frames/offer_inflate/files:10000/level:" + std::to_string(level)).c_str(),
                                 offerInflateBench, level)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
}
