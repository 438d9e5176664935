#include "tools/load/memory_run.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/service/client_messages.h"
#include "tools/bench/bench_corpus.h"
#include "tools/client/frame_socket.h"
#include "tools/load/load_corpus.h"
#include "tools/load/load_options.h"
#include "tools/load/load_stats.h"
#include "tools/load/process_probe.h"
#include "tools/load/swarm_support.h"

namespace {

using load::Clock;

constexpr int kTimeoutMs = 30000;
constexpr uint32_t kWitnessFiles = 1000;
constexpr uint32_t kOfferSize = 1000;
constexpr int kUnreadSearches = 5000;
constexpr int kLargeFrames = 5;
constexpr int kTurns = 3;
constexpr uint32_t kLargeFrameBody = 8u << 20;  // the server's largest frame body
constexpr uint8_t kSearchAnyString = 0x01;      // a search node: one word in any text tag

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class MemoryRun {
 public:
  MemoryRun(const std::string& host, uint16_t port, pid_t pid) : host_(host), port_(port), pid_(pid) {}

  bool prepare(std::string& error) {
    fillTagTable();
    sockaddr_in server{};
    if (!resolveIpv4(host_, port_, server, error)) return false;
    if (!load::reserveRefusedPort(server, refusedFd_, refusedPort_)) {
      error = "no port to announce at login";
      return false;
    }
    return true;
  }
  ~MemoryRun() {
    if (refusedFd_ >= 0) ::close(refusedFd_);
    if (listener_ >= 0) ::close(listener_);
  }

  // Logs a client in: with a high ID when it listens on its announced port (the
  // server's reachability test then succeeds), else with a low ID (the port refuses).
  bool login(FrameSocket& socket, uint8_t hashByte, const std::string& name, bool listen = false) {
    if (!socket.connect(host_, port_, kTimeoutMs)) return false;
    uint16_t announced = refusedPort_;
    if (listen) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, host_.c_str(), &local.sin_addr);
      socklen_t length = sizeof local;
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::listen(listener_, 4) != 0 ||
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
      announced = ntohs(local.sin_port);
    }
    Meta record;
    uint8_t hash[16];
    std::memset(hash, hashByte, sizeof hash);
    record.setHash(hash);
    record.setPort(announced);
    record.setName(name.c_str());
    int32_t version = 60;
    record.setTagById(kTagVersion, &version);
    load::announceLargeFiles(record);
    if (!socket.sendFrame(kOpLogin, bytesOf(load::networkForm(record)), kTimeoutMs)) return false;
    Frame id;
    if (!waitFrame(socket, kOpIdAssignment, &id)) return false;
    largeFiles_ = load::serverTakesLargeFiles(std::string(id.body.begin(), id.body.end()));
    return true;
  }

  bool waitFrame(FrameSocket& socket, uint8_t opcode, Frame* out = nullptr) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    Frame frame;
    while (load::before(deadline)) {
      if (socket.receive(frame, load::msUntil(deadline)) != ReceiveStatus::kMessage) return false;
      if (frame.opcode != opcode) continue;
      if (out) *out = std::move(frame);
      return true;
    }
    return false;
  }

  // Offers records first..first+count-1 in offers of kOfferSize, then waits for the
  // sources answer of the last one (every offer before it was then read).
  bool publish(FrameSocket& socket, uint32_t first, uint32_t count) {
    for (uint32_t at = first; at < first + count; at += kOfferSize) {
      FileList list;
      load::appendLoadRecords(list, at, std::min(kOfferSize, first + count - at), largeFiles_);
      const std::string offer = load::networkForm(list);
      list.deleteAll();
      if (!socket.sendFrame(kOpOfferFiles, bytesOf(offer), kTimeoutMs)) return false;
    }
    return confirm(socket, first + count - 1);
  }

  bool confirm(FrameSocket& socket, uint32_t record) {
    std::unique_ptr<Meta> last(bench::makeRecord(record));
    std::vector<uint8_t> hash(last->hash(), last->hash() + 16);
    if (!socket.sendFrame(kOpGetSources, hash, kTimeoutMs)) return false;
    return waitFrame(socket, kOpSources);
  }

  // Waits until the server counts `clients` clients and `files` files; false at the deadline.
  bool settle(uint32_t clients, uint32_t files) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (load::before(deadline)) {
      ServerStatus status;
      if (queryServerStatus(host_, static_cast<uint16_t>(port_ + 4), status, 1000) &&
          status.clients == clients && status.files == files)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The resident size once the server has stayed idle for two seconds: it trims its
  // heap within a second of a departure, at most once a second, so a trim that had to
  // wait for its turn has run by then.
  uint64_t settledResident() {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return processResidentBytes(pid_);
  }

  pid_t pid() const { return pid_; }
  // The last ID answer said the server takes files of 4 GiB and more.
  bool largeFiles() const { return largeFiles_; }

 private:
  std::string host_;
  uint16_t port_;
  pid_t pid_;
  int refusedFd_ = -1;
  uint16_t refusedPort_ = 0;
  int listener_ = -1;  // the witness's announced port
  bool largeFiles_ = false;
};

std::string mibText(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// One scenario: `act` builds up memory with a client of its own and ends it; the
// server must be back at the witness alone afterwards.
struct Scenario {
  const char* name;
  std::function<bool(MemoryRun&, uint64_t& peak)> act;
};

}  // namespace

int runMemory(const LoadOptions& options, const std::string& host, uint16_t port, pid_t pid) {
  if (pid <= 0) {
    std::fprintf(stderr, "ombrix-load: memory needs the server's process (--pid with --port)\n");
    return 1;
  }
  MemoryRun run(host, port, pid);
  std::string error;
  if (!run.prepare(error)) {
    std::fprintf(stderr, "ombrix-load: %s\n", error.c_str());
    return 1;
  }
  const uint32_t files = static_cast<uint32_t>(options.files);
  FrameSocket witness;
  if (!run.login(witness, 0x57, "memory-witness", true) || !run.publish(witness, 0, kWitnessFiles) ||
      !run.settle(1, kWitnessFiles)) {
    std::fprintf(stderr, "ombrix-load: the witness could not log in and publish\n");
    return 1;
  }
  std::printf("memory: a witness (a high ID) with %u files stays connected; each scenario runs %d times\n",
              kWitnessFiles, kTurns);

  const std::vector<Scenario> scenarios = {
      {"many files",
       [files](MemoryRun& r, uint64_t& peak) {
         FrameSocket client;
         if (!r.login(client, 0x61, "memory-many") || !r.publish(client, 1000000, files)) return false;
         peak = processResidentBytes(r.pid());
         return true;  // closed here: its files leave with it
       }},
      {"unread answers",
       [](MemoryRun& r, uint64_t& peak) {
         FrameSocket client;
         if (!r.login(client, 0x62, "memory-unread")) return false;
         std::string search(1, static_cast<char>(kSearchAnyString));
         const std::string& word = bench::vocabularyWord(0);
         const uint16_t length = static_cast<uint16_t>(word.size());
         search.append(reinterpret_cast<const char*>(&length), 2);
         search.append(word);
         // Sends until the server stops reading (a send waits 2 s) or drops the
         // connection; never reads.
         for (int i = 0; i < kUnreadSearches; ++i) {
           if (!client.sendFrame(kOpSearchFiles, bytesOf(search), 2000)) break;
           if (i % 100 == 0) peak = std::max<uint64_t>(peak, processResidentBytes(r.pid()));
         }
         peak = std::max<uint64_t>(peak, processResidentBytes(r.pid()));
         return true;  // closed here, if the server has not dropped it already
       }},
      {"large frames",
       [](MemoryRun& r, uint64_t& peak) {
         FrameSocket client;
         if (!r.login(client, 0x63, "memory-large")) return false;
         // An offer of as many records as fit one frame.
         std::string records;
         uint32_t count = 0;
         for (uint32_t n = 2000000;; ++n) {
           std::unique_ptr<Meta> record(load::makeLoadRecord(n, r.largeFiles()));
           const std::string one = load::networkForm(*record);
           if (1 + 4 + records.size() + one.size() > kLargeFrameBody) break;
           records += one;
           ++count;
         }
         const std::string offer = std::string(reinterpret_cast<const char*>(&count), 4) + records;
         for (int i = 0; i < kLargeFrames; ++i)
           if (!client.sendFrame(kOpOfferFiles, bytesOf(offer), kTimeoutMs)) return false;
         if (!r.confirm(client, 2000000)) return false;  // a file within maxFilesPerClient
         peak = processResidentBytes(r.pid());
         return true;
       }},
  };

  bool ok = true;
  std::printf("%-16s %5s %12s %12s %12s %9s\n", "scenario", "turn", "before", "peak", "after",
              "after/before");
  for (const Scenario& scenario : scenarios) {
    for (int turn = 1; turn <= kTurns && ok; ++turn) {
      const uint64_t before = run.settledResident();
      uint64_t peak = 0;
      if (!scenario.act(run, peak) || !run.settle(1, kWitnessFiles)) {
        std::printf("%-16s %5d failed (the server did not come back to the witness alone)\n", scenario.name,
                    turn);
        ok = false;
        break;
      }
      const uint64_t after = run.settledResident();
      std::printf("%-16s %5d %12s %12s %12s %8.1f%%\n", scenario.name, turn, mibText(before).c_str(),
                  mibText(peak).c_str(), mibText(after).c_str(),
                  before > 0 ? 100.0 * static_cast<double>(after) / static_cast<double>(before) : 0.0);
      std::fflush(stdout);
    }
  }
  return ok ? 0 : 1;
}
