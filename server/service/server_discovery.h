// ServerDiscovery: the servers this one knows (knownServers, which owns its records and
// is stored in the server list file) and the servers that answered (liveServers, which
// only refers to records of knownServers and is what clients and other servers are
// given). A pass calls every known server; only the servers it called may give a list,
// once a pass. The servers heard from since a pass began are gathered aside and become
// the live list whole a settle time later; until then the live list only grows. A
// server learnt from a list is not live until it answers, and is the first to make
// room for a server that announces itself when the known list is full. One instance
// per process: serverDiscovery().
// Threads: the maintenance thread runs discoveryPass, onCycle and save; worker threads
// run onAnnouncement, onServerList and writeLiveList; the console or a controller may
// run passNow; the main thread runs load and the final save. Passes never overlap
// (passLock_). Records are read or changed only while knownServers' lock is held (and
// liveServers' lock, always taken after it); a record is destroyed only under both locks
// after it left liveServers and the servers heard from, so no handler ever sees a
// destroyed record. Answers are sent from copies of the address and port after the
// locks are released.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "server/records/server_list.h"

class i4_file;

class ServerDiscovery {
 public:
  // Most servers written in one live list (0x32 and 0xA1 answers).
  static constexpr int kMaxListed = 230;
  // A server whose unanswered-ping counter is above this is dropped by the next pass.
  static constexpr int32_t kMaxUnanswered = 5;

  struct ServerAddress {
    uint32_t ip;    // lowest byte is the first number of the dotted form
    uint16_t port;  // the server's client port; its UDP port is 4 above
  };

  ServerDiscovery() = default;
  // Destroys the known records.
  ~ServerDiscovery();

  // Milliseconds after a pass began that the servers heard from since become the live
  // list (answers to a pass come within this).
  static constexpr uint64_t kSettleMs = 5000;
  // Quick passes (calls of newly learnt servers) after one pass, at most.
  static constexpr int kMostQuickPasses = 8;

  // Reads knownServers from the settings' server list file (or fileName); a failed
  // read leaves nothing; an empty list is seeded from seedIP (a list of addresses, each
  // with ":port" or else seedPort) when those addresses are valid.
  void load();
  void load(const char* fileName);
  // Writes knownServers to the settings' server list file (or fileName).
  void save();
  void save(const char* fileName);

  // With "public" on: announces this server to every known server but itself, raising
  // their counters, and drops the servers that stayed silent six passes in a row. The
  // announcements leave from thisIP when the host has that address. nowMs: the time.
  void discoveryPass(uint64_t nowMs);
  void discoveryPass();
  // The console's and a controller's pass now: saves the known list, then a pass.
  void passNow();
  // Every maintenance cycle: makes the servers heard from the live list once the pass
  // settled, and calls the servers learnt since the last call once discoveryQuickPass
  // seconds went by.
  void onCycle(uint64_t nowMs);
  // 0xA0 from the server at (ip, port), sent to this host's localIp: known (added when
  // new, in room a learnt server made when the list is full), counter cleared, live;
  // answered with 0xA1 and the live list at (ip, port + 4), from localIp (0: from this
  // server's own address when the host has it), unless mayAnswer (given the answer's
  // bytes) says no.
  void onAnnouncement(uint32_t ip, uint16_t port, uint32_t localIp = 0,
                      const std::function<bool(uint32_t)>& mayAnswer = {});
  // 0xA1 from the server at (ip, port): taken only from a server called in the current
  // pass, once: counter cleared and live; of the listed servers (at most kMaxListed)
  // those not yet known are added with counter 0, not live, within maxKnownServers and
  // maxServersPerIP. Anything else is ignored.
  void onServerList(uint32_t ip, uint16_t port, std::span<const ServerAddress> listed);
  // Under liveServers' lock: a count byte (at most kMaxListed), then that many live
  // servers in list order as address (u32) and port (u16).
  void writeLiveList(i4_file& stream);

  // Known and live servers now; discovery datagrams sent and taken in (0xA0 and 0xA1)
  // since start, and lists ignored (from a server not called, or a second one).
  int knownCount();
  int liveCount();
  uint64_t datagramsSent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t datagramsReceived() const { return received_.load(std::memory_order_relaxed); }
  uint64_t listsIgnored() const { return listsIgnored_.load(std::memory_order_relaxed); }

  ServerList& knownServers() { return known_; }
  ServerList& liveServers() { return live_; }

  ServerDiscovery(const ServerDiscovery&) = delete;
  ServerDiscovery& operator=(const ServerDiscovery&) = delete;

 private:
  // knownServers' lock held: the record with this address and port, added when new.
  ServerMeta* findOrAddLocked(uint32_t ip, uint16_t port);
  // knownServers' lock held: counter cleared, answered, heard from and live.
  void markLiveLocked(ServerMeta* server);
  // knownServers' lock held: known servers with this address.
  int serversAtLocked(uint32_t ip);
  // knownServers' lock held: takes the first server that never answered (not this
  // server) out of every list and destroys it; false when there is none.
  bool evictLearntLocked();
  // knownServers' lock held: takes server out of every list and destroys it.
  void destroyLocked(ServerMeta* server);
  // Announces this server to calls (after the locks are released).
  void announce(const std::vector<ServerAddress>& calls);
  // The quick pass: calls the known servers never called yet.
  void quickPass();

  ServerList known_;     // owns its records
  ServerList live_;      // refers to records of known_
  std::mutex passLock_;  // one pass at a time
  // Under known_'s lock: the servers heard from since the pass began (records of
  // known_), the pass's number (from 1), when it began, whether its servers became the
  // live list, whether servers were learnt since the last call, and the quick passes
  // since the pass.
  std::vector<ServerMeta*> heard_;
  uint32_t pass_ = 0;
  uint64_t passStartedMs_ = 0;
  bool settled_ = true;
  bool learnt_ = false;
  uint64_t learntAtMs_ = 0;
  int quickPasses_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> listsIgnored_{0};
};

// The process-wide discovery state.
ServerDiscovery* serverDiscovery();
