#include "server/service/server_discovery.h"

#include <algorithm>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/thread/critical_section.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/tasks/packet.h"

namespace {

constexpr uint8_t kAnnounce = 0xA0;
constexpr uint8_t kServerList = 0xA1;
// Opcode, address and port of an announcement.
constexpr uint32_t kAnnounceBody = 7;
// Opcode, address, port, count byte and the largest live list.
constexpr uint32_t kAnswerBody = 8 + 6 * ServerDiscovery::kMaxListed;

uint16_t ownPort() { return static_cast<uint16_t>(serverSettings()->port_); }

// Discovery traffic goes to a server's UDP port, its client port plus 4.
uint16_t udpPortOf(uint16_t clientPort) { return static_cast<uint16_t>(clientPort + 4); }

const char* listFileName() {
  const char* name = serverSettings()->serverListFile_.c_str();
  return name != nullptr ? name : kServerListFile;
}

}  // namespace

ServerDiscovery::~ServerDiscovery() {
  live_.clear();
  known_.deleteAll();
}

void ServerDiscovery::load() { load(listFileName()); }

void ServerDiscovery::load(const char* fileName) {
  {
    i4_lock knownLock(known_.lock());
    live_.clear();
    known_.deleteAll();
    if (!known_.loadFromFile(fileName)) known_.deleteAll();
    if (known_.count() > 0) return;
  }
  ServerSettings* settings = serverSettings();
  auto* seed = new ServerMeta();
  if (seed->setAddress(settings->seedIP_.c_str(), static_cast<uint16_t>(settings->seedPort_)))
    known_.append(seed);
  else
    delete seed;
}

void ServerDiscovery::save() { save(listFileName()); }

void ServerDiscovery::save(const char* fileName) {
  i4_lock knownLock(known_.lock());
  known_.saveToFile(fileName);
}

void ServerDiscovery::discoveryPass() {
  ServerSettings* settings = serverSettings();
  if (!settings->isPublic_) return;
  currentChannel()->printLine("Finding other servers...");

  const uint32_t selfIp = settings->ownIP_;
  const uint16_t selfPort = ownPort();
  DatagramPacket announcement(kAnnounceBody);
  write_8(announcement.body(), kAnnounce);
  write_32(announcement.body(), selfIp);
  write_16(announcement.body(), selfPort);

  live_.clear();

  std::vector<ServerAddress> calls;
  {
    i4_lock knownLock(known_.lock());
    PtrList& records = known_.records();
    PtrList::Node* previous = records.sentinel();
    for (PtrList::Node* node = previous->next; node->item != nullptr;) {
      auto* server = static_cast<ServerMeta*>(node->item);
      if (server->history() > kMaxUnanswered) {
        {
          i4_lock liveLock(live_.lock());
          live_.records().remove(server);
        }
        records.removeAfter(previous);
        delete server;
        node = previous->next;
        continue;
      }
      if (server->address() != selfIp || server->port() != selfPort) {
        currentChannel()->printVerbose("Calling: %u : %d\n", server->address(), server->port());
        calls.push_back({server->address(), server->port()});
        server->setHistory(server->history() + 1);
      }
      previous = node;
      node = node->next;
    }
  }
  // A failed send is not reported: the counter has risen all the same.
  // From this server's own address when the host has it, so the other server's check
  // that an announcement comes from the address it names holds on a host of several.
  for (const ServerAddress& call : calls) announcement.sendFrom(selfIp, call.ip, udpPortOf(call.port));
}

ServerMeta* ServerDiscovery::findOrAddLocked(uint32_t ip, uint16_t port) {
  ServerMeta* server = known_.findByAddress(ip, port);
  if (server == nullptr) {
    server = new ServerMeta();
    server->setAddressIp(ip);
    server->setPort(port);
    known_.append(server);
  }
  return server;
}

void ServerDiscovery::markLiveLocked(ServerMeta* server) {
  server->setHistory(0);
  i4_lock liveLock(live_.lock());
  if (!live_.records().contains(server)) live_.append(server);
}

void ServerDiscovery::onAnnouncement(uint32_t ip, uint16_t port, uint32_t localIp,
                                     const std::function<bool(uint32_t)>& mayAnswer) {
  {
    i4_lock knownLock(known_.lock());
    // A full known list takes no new server, not even one that calls itself (its
    // address may be forged); a known one is refreshed. The answer goes all the same.
    const int32_t most = serverSettings()->maxKnownServers_;
    ServerMeta* server = known_.findByAddress(ip, port);
    if (server == nullptr && most > 0 && known_.count() >= most) {
      i4_string dotted;
      ipToText(ip, dotted);
      reportLimitOnce("maxKnownServers", ip, "Server %s not taken up: %d servers known already\n",
                      dotted.c_str() != nullptr ? dotted.c_str() : "?", static_cast<int>(most));
    } else {
      markLiveLocked(server != nullptr ? server : findOrAddLocked(ip, port));
    }
  }
  DatagramPacket answer(kAnswerBody);
  write_8(answer.body(), kServerList);
  write_32(answer.body(), serverSettings()->ownIP_);
  write_16(answer.body(), ownPort());
  writeLiveList(answer.body());
  const uint32_t bytes = answer.body().tell();
  answer.finish();
  if (mayAnswer && !mayAnswer(bytes)) return;
  // From the address the announcement was sent to (else this server's own), which is
  // where the announcer expects its answer from.
  answer.sendFrom(localIp != 0 ? localIp : serverSettings()->ownIP_, ip, udpPortOf(port));
}

void ServerDiscovery::onServerList(uint32_t ip, uint16_t port, std::span<const ServerAddress> listed) {
  i4_lock knownLock(known_.lock());
  // A sender we never called is not taken up because of its own header.
  if (ServerMeta* sender = known_.findByAddress(ip, port)) markLiveLocked(sender);
  // Servers learnt from lists fill the known list only up to maxKnownServers: an
  // invented list must not make it grow without end (passes drop the silent ones).
  const int32_t most = serverSettings()->maxKnownServers_;
  int32_t known = most > 0 ? known_.count() : 0;
  for (const ServerAddress& entry : listed) {
    if (most > 0 && known >= most && known_.findByAddress(entry.ip, entry.port) == nullptr) {
      i4_string dotted;
      ipToText(ip, dotted);
      reportLimitOnce("maxKnownServers", ip, "Servers listed by %s ignored: %d servers known already\n",
                      dotted.c_str() != nullptr ? dotted.c_str() : "?", static_cast<int>(most));
      continue;
    }
    const bool isNew = known_.findByAddress(entry.ip, entry.port) == nullptr;
    findOrAddLocked(entry.ip, entry.port);
    if (isNew) ++known;
  }
}

void ServerDiscovery::writeLiveList(i4_file& stream) {
  i4_lock liveLock(live_.lock());
  const int n = std::min(live_.count(), kMaxListed);
  write_8(stream, static_cast<uint8_t>(n));
  int written = 0;
  for (PtrList::Node* node = live_.records().head(); node->item != nullptr && written < n;
       node = node->next, ++written) {
    auto* server = static_cast<ServerMeta*>(node->item);
    write_32(stream, server->address());
    write_16(stream, server->port());
  }
}

// Never destroyed: the maintenance thread is not stopped and may still be in a pass
// while the process ends.
ServerDiscovery* serverDiscovery() {
  static ServerDiscovery* discovery = new ServerDiscovery();
  return discovery;
}
