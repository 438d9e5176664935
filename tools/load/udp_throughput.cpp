#include "tools/load/udp_throughput.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench/bench_corpus.h"
#include "tools/load/index_swarm.h"
#include "tools/load/process_probe.h"
#include "tools/load/server_launcher.h"
#include "tools/load/udp_echo_reference.h"

namespace {

using Clock = std::chrono::steady_clock;

struct UdpOptions {
  std::string server;  // binary to start
  int records = 20000;
  int addresses = 1000;
  int seconds = 10;
  double rate = 0;  // queries a second offered; 0: as fast as answered
  int window = 1;   // queries in flight an address (as fast as answered)
  int threads = 6;  // server workers
  int readers = 6;  // udpReaders (0: not written, for a build without the setting)
  int loadThreads = 6;
  int runs = 3;
  std::vector<int> serverCpus;
  std::vector<int> loadCpus;
  bool reference = true;
};

// "0-5" or "0,2,4-6".
bool parseCpus(const char* text, std::vector<int>& out) {
  out.clear();
  std::string s = text;
  size_t at = 0;
  while (at < s.size()) {
    size_t comma = s.find(',', at);
    std::string part = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const size_t dash = part.find('-');
    const int low = std::atoi(part.c_str());
    const int high = dash == std::string::npos ? low : std::atoi(part.c_str() + dash + 1);
    if (low < 0 || high < low) return false;
    for (int c = low; c <= high; ++c) out.push_back(c);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

void usage() {
  std::printf(
      "ombrix-load udp [--server BIN] [--records N] [--addresses N] [--seconds S] [--rate Q]\n"
      "                [--window W] [--threads T] [--readers R] [--load-threads L] [--runs K]\n"
      "                [--server-cpus LIST] [--load-cpus LIST] [--no-reference]\n"
      "  global searches drawing full pages from N source addresses, against the server\n"
      "  and the datagram echo reference in turn; --rate 0 (the default): as fast as answered\n");
}

bool parse(int argc, char** argv, UdpOptions& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--no-reference") {
      o.reference = false;
      continue;
    }
    if (a == "--help") return false;
    if ((v = value()) == nullptr) return false;
    if (a == "--server")
      o.server = v;
    else if (a == "--records")
      o.records = std::atoi(v);
    else if (a == "--addresses")
      o.addresses = std::atoi(v);
    else if (a == "--seconds")
      o.seconds = std::atoi(v);
    else if (a == "--rate")
      o.rate = std::atof(v);
    else if (a == "--window")
      o.window = std::atoi(v);
    else if (a == "--threads")
      o.threads = std::atoi(v);
    else if (a == "--readers")
      o.readers = std::atoi(v);
    else if (a == "--load-threads")
      o.loadThreads = std::atoi(v);
    else if (a == "--runs")
      o.runs = std::atoi(v);
    else if (a == "--server-cpus") {
      if (!parseCpus(v, o.serverCpus)) return false;
    } else if (a == "--load-cpus") {
      if (!parseCpus(v, o.loadCpus)) return false;
    } else
      return false;
  }
  return o.records > 0 && o.addresses > 0 && o.addresses <= 60000 && o.seconds > 0 && o.window > 0 &&
         o.loadThreads > 0 && o.runs > 0 && o.threads > 0;
}

cpu_set_t cpuSet(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// Pins every thread of pid (the server's workers exist once it answers).
void pinProcess(pid_t pid, const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  const cpu_set_t set = cpuSet(cpus);
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> tasks;
  if (FILE* list = ::popen(("ls " + dir).c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, list)) ::sched_setaffinity(std::atoi(line), sizeof set, &set);
    ::pclose(list);
  }
}

std::string query(const std::string& word) {
  std::string q = "\xE3\x98\x01";
  q.push_back(static_cast<char>(word.size()));
  q.push_back(static_cast<char>(word.size() >> 8));
  return q + word;
}

struct Tally {
  uint64_t queries = 0;   // sent
  uint64_t complete = 0;  // answered with a whole page
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
};

// One load thread: its share of the source addresses, one socket each, read with
// recvmmsg from one epoll loop.
void loadThread(int index, const UdpOptions& o, uint16_t port, const std::string& q, uint32_t page,
                Clock::time_point start, Clock::time_point end, Tally& tally) {
  if (!o.loadCpus.empty()) {
    const cpu_set_t set = cpuSet(o.loadCpus);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  struct Source {
    int fd = -1;
    int inFlight = 0;
    uint32_t got = 0;  // answers to the oldest query in flight
    Clock::time_point sent;
  };
  std::vector<Source> sources;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (int a = index; a < o.addresses; a += o.loadThreads) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | (9u << 16) | (static_cast<uint32_t>(a / 250) << 8) |
                                  static_cast<uint32_t>(a % 250 + 1));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      continue;
    }
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(sources.size());
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    Source source;
    source.fd = fd;
    sources.push_back(source);
  }
  auto send = [&](Source& s) {
    if (::send(s.fd, q.data(), q.size(), 0) > 0) {
      ++tally.queries;
      ++s.inFlight;
      s.sent = Clock::now();
    }
  };
  const bool paced = o.rate > 0;
  const double perThread = o.rate / o.loadThreads;
  size_t next = 0;
  uint64_t offered = 0;
  if (!paced)
    for (Source& s : sources)
      for (int w = 0; w < o.window; ++w) send(s);
  constexpr int kBatch = 64;
  static thread_local char buffers[kBatch][3072];
  mmsghdr messages[kBatch];
  iovec parts[kBatch];
  epoll_event events[64];
  const auto lost = std::chrono::milliseconds(200);
  auto lastSweep = Clock::now();
  while (Clock::now() < end) {
    if (paced) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const uint64_t due = static_cast<uint64_t>(elapsed * perThread);
      while (offered < due && !sources.empty()) {
        send(sources[next]);
        next = (next + 1) % sources.size();
        ++offered;
      }
    }
    const int n = ::epoll_wait(epoll, events, 64, paced ? 1 : 10);
    for (int e = 0; e < n; ++e) {
      Source& s = sources[events[e].data.u32];
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          parts[i] = iovec{buffers[i], sizeof buffers[i]};
          messages[i].msg_hdr = msghdr{};
          messages[i].msg_hdr.msg_iov = &parts[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(s.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        tally.datagrams += static_cast<uint64_t>(got);
        for (int i = 0; i < got; ++i) tally.bytes += messages[i].msg_len;
        s.got += static_cast<uint32_t>(got);
        while (s.got >= page && s.inFlight > 0) {
          s.got -= page;
          --s.inFlight;
          ++tally.complete;
          if (!paced) send(s);
        }
        if (got < kBatch) break;
      }
    }
    // A query whose page is not whole after a while is given up (datagrams were lost).
    const auto now = Clock::now();
    if (!paced && now - lastSweep > lost) {
      lastSweep = now;
      for (Source& s : sources)
        if (s.inFlight > 0 && now - s.sent > lost) {
          s.inFlight = 0;
          s.got = 0;
          for (int w = 0; w < o.window; ++w) send(s);
        }
    }
  }
  for (Source& s : sources) ::close(s.fd);
  ::close(epoll);
}

struct Row {
  double seconds = 0;
  Tally tally;
  double cpuSeconds = -1;
};

Row measure(const UdpOptions& o, uint16_t port, pid_t pid, const std::string& q, uint32_t page) {
  Row row;
  std::vector<Tally> tallies(static_cast<size_t>(o.loadThreads));
  uint64_t before = 0, after = 0;
  const bool cpu = processCpuTicks(pid, before);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.loadThreads; ++t)
    threads.emplace_back(loadThread, t, std::cref(o), port, std::cref(q), page, start, end,
                         std::ref(tallies[t]));
  for (std::thread& t : threads) t.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (cpu && processCpuTicks(pid, after))
    row.cpuSeconds = static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const Tally& t : tallies) {
    row.tally.queries += t.queries;
    row.tally.complete += t.complete;
    row.tally.datagrams += t.datagrams;
    row.tally.bytes += t.bytes;
  }
  return row;
}

// One search alone: how many answers a page has, and their mean size.
bool probePage(uint16_t port, const std::string& q, uint32_t& page, uint32_t& meanBytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::send(fd, q.data(), q.size(), 0);
  char answer[4096];
  uint64_t bytes = 0;
  page = 0;
  timeval wait{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (;;) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n <= 0) break;
    ++page;
    bytes += static_cast<uint64_t>(n);
  }
  ::close(fd);
  meanBytes = page > 0 ? static_cast<uint32_t>(bytes / page) : 0;
  return page > 0;
}

void printRow(const char* what, int run, const Row& r, uint32_t page, int cores) {
  const double qps = r.tally.complete / r.seconds;
  const double expected = static_cast<double>(r.tally.queries) * page;
  const double loss = expected > 0 ? 1.0 - static_cast<double>(r.tally.datagrams) / expected : 0;
  const double cpuPerQuery =
      r.cpuSeconds >= 0 && r.tally.complete > 0 ? 1e6 * r.cpuSeconds / r.tally.complete : -1;
  std::printf("%-9s %3d %10.0f %10llu %12.0f %7.2f%% %9.2f %10.1f %10.0f\n", what, run, qps,
              static_cast<unsigned long long>(r.tally.queries), r.tally.datagrams / r.seconds, 100.0 * loss,
              r.cpuSeconds / r.seconds, cpuPerQuery, cpuPerQuery > 0 ? 1e6 / cpuPerQuery : 0.0);
  (void)cores;
  std::fflush(stdout);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int runUdpThroughput(int argc, char** argv) {
  UdpOptions o;
  if (!parse(argc, argv, o)) {
    usage();
    return 2;
  }
  if (o.server.empty()) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    o.server = dir.substr(0, dir.rfind('/')) + "/ombrix";
  }
  if (!o.loadCpus.empty()) {
    const cpu_set_t set = cpuSet(o.loadCpus);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  const std::string word = bench::vocabularyWord(0);
  const std::string q = query(word);
  const int cores = o.serverCpus.empty() ? o.threads : static_cast<int>(o.serverCpus.size());
  std::printf(
      "udp: %d addresses, search '%s' over %d records, %s, %d s a run, server %s (%d threads, %d readers)\n",
      o.addresses, word.c_str(), o.records,
      o.rate > 0 ? (std::to_string(static_cast<long>(o.rate)) + " queries/s offered").c_str()
                 : ("window " + std::to_string(o.window) + " an address").c_str(),
      o.seconds, o.server.c_str(), o.threads, o.readers);
  std::printf("%-9s %3s %10s %10s %12s %8s %9s %10s %10s\n", "target", "run", "queries/s", "sent",
              "datagrams/s", "loss", "cores", "CPU us/q", "q/s/core");
  std::vector<double> serverQps, serverPerCore, refQps, refPerCore;
  for (int run = 1; run <= o.runs; ++run) {
    uint32_t page = 0, meanBytes = 0;
    {
      ServerLauncher launcher;
      LaunchSettings settings;
      settings.binary = o.server;
      settings.threads = o.threads;
      settings.maxClients = 2000;
      settings.extraSettings = "udpReplyBudget=0\nudpLargeAnswerBudget=0\nudpTotalBudget=0\n";
      if (o.readers > 0) settings.extraSettings += "udpReaders=" + std::to_string(o.readers) + "\n";
      std::string error;
      if (!launcher.start(settings, 15000, error)) {
        std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
        return 1;
      }
      pinProcess(launcher.pid(), o.serverCpus);
      IndexSwarm swarm("127.0.0.1", launcher.port(), 4, 100);
      if (!swarm.prepare(error)) {
        std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
        return 1;
      }
      const int publishers = std::max(1, o.records / 100);
      const auto deadline = Clock::now() + std::chrono::seconds(120);
      swarm.loginFillers(publishers, deadline);
      IndexSwarm::FillReport fill =
          swarm.fill(0, static_cast<uint32_t>(o.records), static_cast<uint32_t>(o.records), deadline);
      if (fill.countSeconds < 0 || !probePage(launcher.udpPort(), q, page, meanBytes)) {
        std::fprintf(stderr, "ombrix-load: the server was not filled or did not answer the search\n");
        return 1;
      }
      if (run == 1) std::printf("  a page: %u answers of %u bytes on average\n", page, meanBytes);
      const Row row = measure(o, launcher.udpPort(), launcher.pid(), q, page);
      printRow("server", run, row, page, cores);
      serverQps.push_back(row.tally.complete / row.seconds);
      if (row.cpuSeconds > 0) serverPerCore.push_back(row.tally.complete / row.cpuSeconds);
      launcher.stop();
    }
    if (o.reference) {
      UdpEchoReference reference;
      std::string error;
      if (!reference.start(o.serverCpus, o.threads, static_cast<int>(page), meanBytes, error)) {
        std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
        return 1;
      }
      const Row row = measure(o, reference.port(), reference.pid(), q, page);
      printRow("reference", run, row, page, cores);
      refQps.push_back(row.tally.complete / row.seconds);
      if (row.cpuSeconds > 0) refPerCore.push_back(row.tally.complete / row.cpuSeconds);
      reference.stop();
    }
  }
  std::printf("median: server %.0f queries/s (%.0f a core of CPU)", median(serverQps), median(serverPerCore));
  if (o.reference && !refQps.empty())
    std::printf(", reference %.0f queries/s (%.0f a core); server/reference %.2f (a core %.2f)",
                median(refQps), median(refPerCore), median(serverQps) / median(refQps),
                median(refPerCore) > 0 ? median(serverPerCore) / median(refPerCore) : 0.0);
  std::printf("\n");
  return 0;
}
