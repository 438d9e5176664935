/*
 * Counts server events and renders them as text in the Prometheus exposition format. Events are
 * added to counters as they happen, and render reads those counters, asks limitBites for the
 * limits, and takes the remaining figures from the Gauges its caller filled in. Each metric family
 * is written as one header followed by its samples, an order the format requires. No lock spans
 * the whole rendering, so figures in one text may be moments apart.
 */
#include "server/core/server_metrics.h"

#include <cstdio>

#include "server/core/limit_report.h"

namespace {

// Writes the HELP and TYPE lines that open a family. The help text goes in unchanged, so it must
// hold no line break or backslash, and the call belongs once before the family's samples.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample: name, labels (empty, or the text between the braces) and value.
void sample(std::string& out, const char* name, const std::string& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Whole numbers are turned into text without passing through a double, so large counts keep every
// digit.
void sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
  sample(out, name, labels, std::to_string(value));
}

void gauge(std::string& out, const char* name, const char* help, int64_t value) {
  header(out, name, "gauge", help);
  sample(out, name, "", std::to_string(value));
}

// The format must take exactly one double; the result is cut at 63 characters.
std::string decimal(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// Stores the steady clock's raw tick count, which uptimeSeconds later turns back into a duration.
ServerMetrics::ServerMetrics() : startedAt_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

// Puts the time into the first bucket whose bound is not below it, so bounds are inclusive: with
// bounds 100 and 500, a time of 100 goes to slot 0, 101 to slot 1 and 501 to slot 2. That last
// slot has no bound, so searchBuckets_ needs one slot more than kSearchBoundsUs.
void ServerMetrics::observeSearch(uint64_t micros) {
  size_t bucket = 0;
  while (bucket < kSearchBoundsUs.size() && micros > kSearchBoundsUs[bucket]) ++bucket;
  searchBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Bucket and sum are two separate relaxed additions; a rendering between them can show a search
  // in the count but not yet in the sum.
  searchSumUs_.fetch_add(micros, std::memory_order_relaxed);
}

// The steady clock does not follow changes of the wall clock, so setting the system time leaves
// the uptime right. The subtraction is in clock ticks, and the conversion to a double duration
// gives seconds with their fraction.
double ServerMetrics::uptimeSeconds() const {
  const std::chrono::steady_clock::duration since(
      std::chrono::steady_clock::now().time_since_epoch().count() - startedAt_.load());
  return std::chrono::duration<double>(since).count();
}

std::string ServerMetrics::render(const Gauges& gauges) const {
  std::string out;
  // Room for a typical text up front saves repeated regrowth; a longer one still grows the string.
  out.reserve(8192);

  const char* requestsName = "ombrix_requests_total";
  header(out, requestsName, "counter", "TCP frames received, by opcode (client and admin ports).");
  char label[32];
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int op = 0; op < 256; ++op) {
    const uint64_t n = requests(static_cast<uint8_t>(op));
    // Opcodes not yet received get no sample, which keeps the text short; the header stands even
    // when none follow.
    if (n == 0) continue;
    // Two hex digits with a leading zero keep the label stable for each opcode: 1 gives
    // opcode="0x01", 22 gives opcode="0x16".
    std::snprintf(label, sizeof label, "opcode=\"0x%02x\"", op);
    sample(out, requestsName, label, n);
  }
  const char* bytesName = "ombrix_request_bytes_total";
  header(out, bytesName, "counter", "Bytes of the TCP frames received (header and body), by opcode.");
  for (int op = 0; op < 256; ++op) {
    // Tests the request count, not the bytes, so the choice of opcodes follows the same rule as in
    // the family above.
    if (requests(static_cast<uint8_t>(op)) == 0) continue;
    std::snprintf(label, sizeof label, "opcode=\"0x%02x\"", op);
    sample(out, bytesName, label, requestBytes(static_cast<uint8_t>(op)));
  }

  header(out, "ombrix_udp_datagrams_received_total", "counter", "UDP datagrams read by the UDP door.");
  sample(out, "ombrix_udp_datagrams_received_total", "", udpIn());
  header(out, "ombrix_udp_datagrams_sent_total", "counter", "UDP answers sent by the UDP door.");
  sample(out, "ombrix_udp_datagrams_sent_total", "", udpOut());
  // Every limit that refused a peer or dropped a connection, counted for all addresses.
  static const char* const kLimits[] = {"maxConnectionsPerIP",  "maxSendQueue",   "udpReplyBudget",
                                        "udpLargeAnswerBudget", "udpTotalBudget", "maxTagsPerRecord",
                                        "maxFilesPerClient",    "loginRecord",    "maxKnownServers",
                                        "maxServersPerIP",      "adminWaiting",   "adminLogin"};
  // The names in kLimits must match the strings given to reportLimitOnce letter for letter. A
  // limit that has not bitten still gets a sample, as limitBites answers 0 for a name it does not
  // know.
  header(out, "ombrix_limit_bites_total", "counter", "Times a limit refused a peer or dropped a connection.");
  for (const char* limit : kLimits)
    sample(out, "ombrix_limit_bites_total", std::string("limit=\"") + limit + "\"", limitBites(limit));
  header(out, "ombrix_logins_total", "counter", "Client logins given an ID.");
  sample(out, "ombrix_logins_total", "", logins());
  const char* offersName = "ombrix_offers_damaged_total";
  header(out, offersName, "counter",
         "File offers kept though damaged: ended before their declared count, or a later record unreadable.");
  // Two samples of one family must differ in their labels, here in kind, or a reader would see
  // duplicates.
  sample(out, offersName, "kind=\"cut_short\"", offersCutShort());
  sample(out, offersName, "kind=\"unreadable_record\"", offersDamaged());
  header(out, "ombrix_log_write_failures_total", "counter",
         "Messages that could not be written into the log file.");
  sample(out, "ombrix_log_write_failures_total", "", logWriteFailures());
  header(out, "ombrix_offer_records_refused_total", "counter",
         "Offered records skipped for a tag the server does not take.");
  sample(out, "ombrix_offer_records_refused_total", "", recordsRefused());

  // Buckets are kept apart and added up here, so +Inf and _count are the same number.
  const char* searchName = "ombrix_search_duration_seconds";
  header(out, searchName, "histogram",
         "Time to answer a file search over TCP (reading it and its first page).");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kSearchBoundsUs.size(); ++i) {
    // The format wants each bucket to include all smaller ones: slots holding 3, 2 and 1 with two
    // bounds are written as 3, 5 and, for +Inf, 6.
    cumulative += searchBucket(i);
    sample(out, "ombrix_search_duration_seconds_bucket", std::string("le=\"") + kSearchBoundsText[i] + "\"",
           cumulative);
  }
  // Adds the slot past the last bound, for searches slower than all of them.
  cumulative += searchBucket(kSearchBoundsUs.size());
  sample(out, "ombrix_search_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
  // The sum is kept in microseconds and shown in seconds, so 2500000 becomes 2.500000; six
  // decimals keep the last microsecond.
  sample(out, "ombrix_search_duration_seconds_sum", "",
         decimal(static_cast<double>(searchSumUs()) / 1e6, "%.6f"));
  sample(out, "ombrix_search_duration_seconds_count", "", cumulative);

  const char* connectionsName = "ombrix_connections";
  header(out, connectionsName, "gauge",
         "Client connections, by the kind of ID they hold (none: not logged in).");
  sample(out, connectionsName, "id=\"high\"", std::to_string(gauges.highIdConnections));
  sample(out, connectionsName, "id=\"low\"", std::to_string(gauges.lowIdConnections));
  sample(out, connectionsName, "id=\"none\"", std::to_string(gauges.waitingConnections));
  gauge(out, "ombrix_files", "Files published (every source counts).", gauges.files);
  gauge(out, "ombrix_distinct_files", "Distinct file hashes in the index.", gauges.distinctFiles);
  gauge(out, "ombrix_index_memory_bytes",
        "Bytes the file index reports holding (tables, entries, descriptions).",
        static_cast<int64_t>(gauges.indexBytes));
  gauge(out, "ombrix_process_resident_memory_bytes", "Resident memory of the server process.",
        static_cast<int64_t>(gauges.residentBytes));
  // This family's figures arrive in Gauges but are declared as a counter, so the gauge helper,
  // which writes that type itself, does not fit.
  const char* discoveryName = "ombrix_discovery_datagrams_total";
  header(
      out, discoveryName, "counter",
      "Server discovery datagrams (announcements and server lists) sent, taken in, and lists ignored as not "
      "asked for.");
  sample(out, discoveryName, "direction=\"sent\"", std::to_string(gauges.discoverySent));
  sample(out, discoveryName, "direction=\"received\"", std::to_string(gauges.discoveryReceived));
  sample(out, discoveryName, "direction=\"ignored\"", std::to_string(gauges.discoveryListsIgnored));
  gauge(out, "ombrix_known_servers", "Servers in the known list.", gauges.knownServers);
  gauge(out, "ombrix_live_servers", "Servers that answered, as clients are given them.", gauges.liveServers);
  header(out, "ombrix_udp_datagrams_dropped_total", "counter",
         "UDP datagrams the kernel dropped at the UDP door, its receive queue being full.");
  sample(out, "ombrix_udp_datagrams_dropped_total", "", std::to_string(gauges.udpDropped));
  // Written by hand because gauge takes whole numbers only; 12.5 seconds appear as 12.500.
  header(out, "ombrix_uptime_seconds", "gauge", "Seconds since the server started.");
  sample(out, "ombrix_uptime_seconds", "", decimal(gauges.uptimeSeconds, "%.3f"));
  return out;
}

// The language makes the first call build the object exactly once, even with several threads
// calling. The start time is taken then, so uptime counts from the first call.
ServerMetrics* serverMetrics() {
  // Never destroyed: workers and the UDP door may count while the process ends.
  static ServerMetrics* metrics = new ServerMetrics();
  return metrics;
}
