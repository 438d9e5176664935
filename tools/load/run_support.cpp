#include "tools/load/run_support.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/load/process_probe.h"
#include "tools/load/swarm_support.h"

namespace load {

LoadTarget targetAt(const std::string& host, uint16_t port, bool echo) {
  LoadTarget target;
  target.address.sin_family = AF_INET;
  target.address.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &target.address.sin_addr);
  target.echo = echo;
  return target;
}

HelloPlan loginPlan(bool echo, uint16_t port) {
  Meta record;
  uint8_t userHash[16];
  std::memset(userHash, 0x4C, sizeof userHash);
  record.setHash(userHash);
  record.setPort(port);
  record.setName("ombrix-load");
  int32_t version = 60;
  record.setTagById(kTagVersion, &version);
  announceLargeFiles(record);
  HelloPlan plan;
  plan.frame = frameBytes(kOpLogin, networkForm(record));
  plan.answer = echo ? kOpLogin : kOpIdAssignment;
  plan.numbered = true;
  return plan;
}

RequestPlan sourcesPlan(bool echo, const std::string& hash) {
  RequestPlan plan;
  plan.frame = frameBytes(kOpGetSources, hash);
  plan.answer = echo ? kOpGetSources : kOpSources;
  plan.prefix = hash;
  return plan;
}

// Bytes 4 to 7 hold n in host byte order and the other twelve hold the tag, so two hashes of one
// tag differ whenever their numbers do.
std::string numberedHash(uint8_t tag, uint32_t n) {
  std::string hash(16, static_cast<char>(tag));
  std::memcpy(&hash[4], &n, 4);
  return hash;
}

std::string offerFrame(const std::vector<std::string>& hashes, const std::string& name) {
  FileList list;
  for (size_t i = 0; i < hashes.size(); ++i) {
    Meta* record = new Meta;
    record->setHash(reinterpret_cast<const uint8_t*>(hashes[i].data()));
    record->setName((name + " " + std::to_string(i) + ".bin").c_str());
    int32_t size = 123456 + static_cast<int32_t>(i);
    record->setTagById(kTagSize, &size);
    list.append(record);
  }
  // networkForm() returns a string with its own bytes, so the frame no longer needs the records
  // once this is made; deleteAll() must not come earlier.
  const std::string offer = networkForm(list);
  list.deleteAll();
  return frameBytes(kOpOfferFiles, offer);
}

bool openAndPublish(RunSetup& setup, const Side& side, LoadEngine& engine, int clients, OpenResult* opened) {
  const LoadOptions& options = setup.options;
  std::string error;
  if (!engine.prepare(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return false;
  }
  const auto deadline = ClientLoop::Clock::now() + std::chrono::seconds(options.phaseSeconds);
  OpenResult result = engine.open(clients, 0, loginPlan(side.target.echo, setup.announcedPort), deadline);
  const int live = engine.live();
  std::printf("  %s: %d of %d clients logged in in %s s (%d failed, %d closed%s%s)\n", side.label.c_str(),
              live, clients, secondsAfter(result.firstConnectNs, result.lastAnswerNs).c_str(), result.failed,
              result.closed, result.descriptorsOut ? ", descriptor limit" : "",
              result.timedOut ? ", timed out" : "");
  if (opened) *opened = std::move(result);
  if (live < clients) return false;
  const RequestPlan sources = sourcesPlan(side.target.echo, setup.hash);
  if (!engine.loop(0).exchange(0, offerFrame({setup.hash}, "ombrix-load sources target"), sources,
                               ClientLoop::Clock::now() + std::chrono::seconds(30))) {
    std::fprintf(stderr, "ombrix-load: %s: the published file's sources never came back\n",
                 side.label.c_str());
    return false;
  }
  return true;
}

// Unanswered requests count by age, since dropping them would make a stalled target look fast: one
// sent at 2,000,000 ns with endNs at 5,000,000 adds 3000 µs. The result is not sorted.
std::vector<double> latencies(const TrafficResult& traffic, int64_t endNs,
                              bool (*keep)(int64_t atNs, const void* context), const void* context) {
  std::vector<double> micros;
  micros.reserve(traffic.samples.size() + traffic.unansweredAtNs.size());
  for (const Sample& s : traffic.samples)
    if (!keep || keep(s.atNs, context)) micros.push_back(s.micros);
  for (int64_t at : traffic.unansweredAtNs)
    if (!keep || keep(at, context)) micros.push_back(static_cast<double>(endNs - at) / 1000.0);
  return micros;
}

namespace {

double toolCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

void CpuMeter::start() {
  // A pid of 0 or an unreadable process is remembered here, so targetCell() shows "-" instead of a
  // figure without a baseline.
  targetReadable_ = pid_ > 0 && processCpuTicks(pid_, targetTicks_);
  toolSeconds_ = toolCpuSeconds();
  startNs_ = nowNs();
}

ResultTable::Cell CpuMeter::targetCell() const {
  uint64_t ticks = 0;
  const double elapsed = static_cast<double>(nowNs() - startNs_) / 1e9;
  if (!targetReadable_ || !processCpuTicks(pid_, ticks) || elapsed <= 0) return ResultTable::text("-");
  return ResultTable::number(100.0 * static_cast<double>(ticks - targetTicks_) /
                                 static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed,
                             "%.0f %%");
}

ResultTable::Cell CpuMeter::toolCell() const {
  const double elapsed = static_cast<double>(nowNs() - startNs_) / 1e9;
  if (elapsed <= 0) return ResultTable::text("-");
  return ResultTable::number(100.0 * (toolCpuSeconds() - toolSeconds_) / elapsed, "%.0f %%");
}

// The unit follows the size, but the number kept stays in microseconds, so 1.25 ms over 20.3 µs
// gives a ratio of 61.6x.
ResultTable::Cell durationCell(double micros) {
  char text[48];
  if (micros < 1000)
    std::snprintf(text, sizeof text, "%.1f µs", micros);
  else if (micros < 1e6)
    std::snprintf(text, sizeof text, "%.2f ms", micros / 1000.0);
  else
    std::snprintf(text, sizeof text, "%.2f s", micros / 1e6);
  return ResultTable::Cell{text, micros, true};
}

ResultTable::Cell countCell(double n) { return ResultTable::number(n, "%.0f"); }

// Formatted like countCell() but without the numeric mark, which makes addRatio() put "-" in its
// column.
ResultTable::Cell givenCell(double n) { return ResultTable::text(countCell(n).text); }

// An end at or before the start gives "0.00", not a negative time.
std::string secondsAfter(int64_t fromNs, int64_t toNs) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", toNs > fromNs ? static_cast<double>(toNs - fromNs) / 1e9 : 0.0);
  return text;
}

}  // namespace load
