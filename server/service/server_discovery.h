// ServerDiscovery: the servers this one knows (knownServers, which owns its records and
// is stored in the server list file) and the servers heard from since the last
// discovery pass (liveServers, which only refers to records of knownServers). One
// instance per process: serverDiscovery().
// Threads: the maintenance thread runs discoveryPass and save; worker threads run
// onAnnouncement, onServerList and writeLiveList; the main thread runs load and the
// final save. Records are read or changed only while knownServers' lock is held (and
// liveServers' lock, always taken after it); a pass destroys a record only under both
// locks after taking it out of liveServers, so no handler ever sees a destroyed record.
// Answers are sent from copies of the address and port after the locks are released.
#pragma once
#include <cstdint>
#include <functional>
#include <span>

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

  // Reads knownServers from the settings' server list file (or fileName); a failed
  // read leaves nothing; an empty list is seeded from seedIP/seedPort when that
  // address is valid.
  void load();
  void load(const char* fileName);
  // Writes knownServers to the settings' server list file (or fileName).
  void save();
  void save(const char* fileName);

  // With "public" on: announces this server to every known server but itself, raising
  // their counters, and drops the servers that stayed silent six passes in a row. The
  // announcements leave from thisIP when the host has that address.
  void discoveryPass();
  // 0xA0 from the server at (ip, port), sent to this host's localIp: known (added when
  // new), counter cleared, live; answered with 0xA1 and the live list at (ip, port + 4),
  // from localIp (0: from this server's own address when the host has it), unless
  // mayAnswer (given the answer's bytes) says no.
  void onAnnouncement(uint32_t ip, uint16_t port, uint32_t localIp = 0,
                      const std::function<bool(uint32_t)>& mayAnswer = {});
  // 0xA1 from the server at (ip, port): when known, counter cleared and live; every
  // listed server not yet known is added with counter 0.
  void onServerList(uint32_t ip, uint16_t port, std::span<const ServerAddress> listed);
  // Under liveServers' lock: a count byte (at most kMaxListed), then that many live
  // servers in list order as address (u32) and port (u16).
  void writeLiveList(i4_file& stream);

  ServerList& knownServers() { return known_; }
  ServerList& liveServers() { return live_; }

  ServerDiscovery(const ServerDiscovery&) = delete;
  ServerDiscovery& operator=(const ServerDiscovery&) = delete;

 private:
  // knownServers' lock held: the record with this address and port, added when new.
  ServerMeta* findOrAddLocked(uint32_t ip, uint16_t port);
  // knownServers' lock held: counter cleared, added to liveServers unless there.
  void markLiveLocked(ServerMeta* server);

  ServerList known_;  // owns its records
  ServerList live_;   // refers to records of known_
};

// The process-wide discovery state.
ServerDiscovery* serverDiscovery();
