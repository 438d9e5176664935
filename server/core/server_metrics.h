// ServerMetrics: the process-wide counters the metrics endpoint reports: TCP frames
// received and their bytes by opcode, UDP datagrams in and out, logins, and a histogram
// of search times. Every count is a relaxed std::atomic, so any thread counts at any
// time for one atomic add and never waits; nothing is reset while the server runs.
// render() reads the counters one by one (a count that moves meanwhile shows as it was
// when read) and writes them, with the gauges its caller read at that moment, in the
// Prometheus text format 0.0.4. One instance a process: serverMetrics(), never
// destroyed (a worker may still count while the process ends); tests make their own.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

class ServerMetrics {
 public:
  // Upper bounds of the search-time buckets, in microseconds (a bound is inclusive);
  // a last bucket, +Inf, takes the rest. The same bounds in seconds, as rendered.
  static constexpr std::array<uint64_t, 14> kSearchBoundsUs = {
      100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};
  static constexpr std::array<const char*, 14> kSearchBoundsText = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01",
      "0.025",  "0.05",    "0.1",    "0.25",  "0.5",    "1",     "2.5"};

  // What render() reports beside the counters; the caller reads these at render time.
  struct Gauges {
    int64_t highIdConnections = 0;   // client connections logged in with a high ID
    int64_t lowIdConnections = 0;    // ... with a low ID
    int64_t waitingConnections = 0;  // ... not logged in yet (ID 0)
    int64_t files = 0;               // publications (sources) in the index
    int64_t distinctFiles = 0;       // distinct file hashes in the index
    uint64_t indexBytes = 0;         // what the index reports of its memory
    uint64_t residentBytes = 0;      // the process's resident set
    double uptimeSeconds = 0;
    // Server discovery: known and live servers, and its datagrams since start (rendered
    // as counters): sent, taken in, and server lists ignored (not asked for).
    int64_t knownServers = 0;
    int64_t liveServers = 0;
    uint64_t discoverySent = 0;
    uint64_t discoveryReceived = 0;
    uint64_t discoveryListsIgnored = 0;
    // Datagrams the kernel dropped at the UDP door's socket, its queue being full.
    uint64_t udpDropped = 0;
  };

  // Times a search from construction to destruction into the histogram.
  class SearchTimer {
   public:
    explicit SearchTimer(ServerMetrics* metrics)
        : metrics_(metrics), start_(std::chrono::steady_clock::now()) {}
    ~SearchTimer() {
      const auto spent = std::chrono::steady_clock::now() - start_;
      metrics_->observeSearch(
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
    }
    SearchTimer(const SearchTimer&) = delete;
    SearchTimer& operator=(const SearchTimer&) = delete;

   private:
    ServerMetrics* metrics_;
    std::chrono::steady_clock::time_point start_;
  };

  ServerMetrics();

  // A whole TCP frame came in: its opcode and its bytes (header and body).
  void countFrame(uint8_t opcode, uint64_t bytes) {
    requests_[opcode].fetch_add(1, std::memory_order_relaxed);
    requestBytes_[opcode].fetch_add(bytes, std::memory_order_relaxed);
  }
  // Datagrams read by the UDP door (one, or a batch of n).
  void countUdpIn(uint64_t n = 1) { udpIn_.fetch_add(n, std::memory_order_relaxed); }
  // Answers the UDP door sent in one batch.
  void countUdpSent(uint64_t n) { udpOut_.fetch_add(n, std::memory_order_relaxed); }
  // The UDP door's send gave result: counted when it sent anything.
  void countUdpOut(int result) {
    if (result > 0) udpOut_.fetch_add(1, std::memory_order_relaxed);
  }
  // A client login was given an ID.
  void countLogin() { logins_.fetch_add(1, std::memory_order_relaxed); }
  // A file offer that was kept, though damaged: it ended before the records its count
  // declared (cut short), or a record after the first could not be read (damaged);
  // records it held that the server does not take (refused).
  void countOfferCutShort() { offersCutShort_.fetch_add(1, std::memory_order_relaxed); }
  void countOfferDamaged() { offersDamaged_.fetch_add(1, std::memory_order_relaxed); }
  void countRecordsRefused(uint64_t n) { recordsRefused_.fetch_add(n, std::memory_order_relaxed); }
  // A message could not be written into the log file.
  void countLogWriteFailure() { logWriteFailures_.fetch_add(1, std::memory_order_relaxed); }
  // One search took micros microseconds.
  void observeSearch(uint64_t micros);

  // The process's start, for the uptime gauge (main thread, at start-up).
  void markStarted() { startedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  double uptimeSeconds() const;

  // The counters as they are now (tests, and render).
  uint64_t requests(uint8_t opcode) const { return requests_[opcode].load(std::memory_order_relaxed); }
  uint64_t requestBytes(uint8_t opcode) const {
    return requestBytes_[opcode].load(std::memory_order_relaxed);
  }
  uint64_t udpIn() const { return udpIn_.load(std::memory_order_relaxed); }
  uint64_t udpOut() const { return udpOut_.load(std::memory_order_relaxed); }
  uint64_t logins() const { return logins_.load(std::memory_order_relaxed); }
  uint64_t offersCutShort() const { return offersCutShort_.load(std::memory_order_relaxed); }
  uint64_t offersDamaged() const { return offersDamaged_.load(std::memory_order_relaxed); }
  uint64_t recordsRefused() const { return recordsRefused_.load(std::memory_order_relaxed); }
  uint64_t logWriteFailures() const { return logWriteFailures_.load(std::memory_order_relaxed); }
  // Searches in bucket i alone (0 .. kSearchBoundsUs.size(), the last being +Inf).
  uint64_t searchBucket(size_t i) const { return searchBuckets_[i].load(std::memory_order_relaxed); }
  uint64_t searchSumUs() const { return searchSumUs_.load(std::memory_order_relaxed); }

  // Every metric in the Prometheus text format (# HELP and # TYPE, then its samples,
  // names prefixed ombrix_); opcodes never seen are left out. Any thread.
  std::string render(const Gauges& gauges) const;

  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

 private:
  std::array<std::atomic<uint64_t>, 256> requests_{};
  std::array<std::atomic<uint64_t>, 256> requestBytes_{};
  std::atomic<uint64_t> udpIn_{0};
  std::atomic<uint64_t> udpOut_{0};
  std::atomic<uint64_t> logins_{0};
  std::atomic<uint64_t> offersCutShort_{0};
  std::atomic<uint64_t> offersDamaged_{0};
  std::atomic<uint64_t> recordsRefused_{0};
  std::atomic<uint64_t> logWriteFailures_{0};
  std::array<std::atomic<uint64_t>, kSearchBoundsUs.size() + 1> searchBuckets_{};
  std::atomic<uint64_t> searchSumUs_{0};
  std::atomic<std::chrono::steady_clock::rep> startedAt_;
};

// The process-wide registry.
ServerMetrics* serverMetrics();
