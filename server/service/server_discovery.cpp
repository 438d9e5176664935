#include "server/service/server_discovery.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/thread/critical_section.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/tasks/connection.h"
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
    {
      i4_lock liveLock(live_.lock());
      live_.clear();
    }
    heard_.clear();
    known_.deleteAll();
    if (!known_.loadFromFile(fileName)) known_.deleteAll();
    if (known_.count() > 0) return;
  }
  // The seeds: addresses separated by commas or spaces, each with ":port" or else
  // seedPort.
  ServerSettings* settings = serverSettings();
  const char* text = settings->seedIP_.c_str() != nullptr ? settings->seedIP_.c_str() : "";
  std::string list(text);
  for (char& c : list)
    if (c == ',' || c == ';' || c == '\t') c = ' ';
  size_t at = 0;
  i4_lock knownLock(known_.lock());
  while (at < list.size()) {
    const size_t begin = list.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    size_t stop = list.find(' ', begin);
    if (stop == std::string::npos) stop = list.size();
    std::string entry = list.substr(begin, stop - begin);
    at = stop;
    int port = settings->seedPort_;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      port = std::atoi(entry.c_str() + colon + 1);
      entry.resize(colon);
    }
    auto* seed = new ServerMeta();
    if (port > 0 && port <= 65535 && seed->setAddress(entry.c_str(), static_cast<uint16_t>(port)) &&
        known_.findByAddress(seed->address(), seed->port()) == nullptr)
      known_.append(seed);
    else
      delete seed;
  }
}

void ServerDiscovery::save() { save(listFileName()); }

void ServerDiscovery::save(const char* fileName) {
  i4_lock knownLock(known_.lock());
  known_.saveToFile(fileName);
}

void ServerDiscovery::passNow() {
  save();
  discoveryPass();
}

void ServerDiscovery::discoveryPass() { discoveryPass(Connection::nowMs()); }

void ServerDiscovery::discoveryPass(uint64_t nowMs) {
  ServerSettings* settings = serverSettings();
  if (!settings->isPublic_) return;
  std::lock_guard<std::mutex> onePass(passLock_);
  currentChannel()->printLine("Finding other servers...");

  const uint32_t selfIp = settings->ownIP_;
  const uint16_t selfPort = ownPort();
  std::vector<ServerAddress> calls;
  {
    i4_lock knownLock(known_.lock());
    // The servers heard from are gathered anew; the live list stays as it is until
    // they settle (onCycle), so that a client is never handed a list half rebuilt.
    ++pass_;
    heard_.clear();
    passStartedMs_ = nowMs;
    settled_ = false;
    learnt_ = false;
    quickPasses_ = 0;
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
        server->setCalledInPass(pass_);
      }
      previous = node;
      node = node->next;
    }
  }
  announce(calls);
}

void ServerDiscovery::announce(const std::vector<ServerAddress>& calls) {
  ServerSettings* settings = serverSettings();
  DatagramPacket announcement(kAnnounceBody);
  write_8(announcement.body(), kAnnounce);
  write_32(announcement.body(), settings->ownIP_);
  write_16(announcement.body(), ownPort());
  // A failed send is not reported: the counter has risen all the same.
  // From this server's own address when the host has it, so the other server's check
  // that an announcement comes from the address it names holds on a host of several.
  for (const ServerAddress& call : calls) {
    announcement.sendFrom(settings->ownIP_, call.ip, udpPortOf(call.port));
    sent_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ServerDiscovery::onCycle(uint64_t nowMs) {
  {
    i4_lock knownLock(known_.lock());
    if (!settled_ && nowMs >= passStartedMs_ + kSettleMs) {
      // The servers heard from since the pass began become the live list in one step.
      i4_lock liveLock(live_.lock());
      live_.clear();
      for (ServerMeta* server : heard_) live_.append(server);
      settled_ = true;
    }
  }
  const int32_t quick = serverSettings()->discoveryQuickPass_;
  bool due;
  {
    i4_lock knownLock(known_.lock());
    due = quick > 0 && learnt_ && quickPasses_ < kMostQuickPasses &&
          nowMs >= learntAtMs_ + static_cast<uint64_t>(quick) * 1000;
  }
  if (due) quickPass();
}

void ServerDiscovery::quickPass() {
  if (!serverSettings()->isPublic_) return;
  std::lock_guard<std::mutex> onePass(passLock_);
  const uint32_t selfIp = serverSettings()->ownIP_;
  const uint16_t selfPort = ownPort();
  std::vector<ServerAddress> calls;
  {
    i4_lock knownLock(known_.lock());
    // Only the servers never called: the others' counters rise once a pass, as always.
    learnt_ = false;
    ++quickPasses_;
    PtrList& records = known_.records();
    for (PtrList::Node* node = records.head(); node->item != nullptr; node = node->next) {
      auto* server = static_cast<ServerMeta*>(node->item);
      if (server->calledInPass() != 0 || server->answered()) continue;
      if (server->address() == selfIp && server->port() == selfPort) continue;
      calls.push_back({server->address(), server->port()});
      server->setHistory(server->history() + 1);
      server->setCalledInPass(pass_);
    }
  }
  if (!calls.empty())
    currentChannel()->printVerbose("Calling %d servers learnt\n", static_cast<int>(calls.size()));
  announce(calls);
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
  server->setAnswered();
  if (std::find(heard_.begin(), heard_.end(), server) == heard_.end()) heard_.push_back(server);
  i4_lock liveLock(live_.lock());
  if (!live_.records().contains(server)) live_.append(server);
}

int ServerDiscovery::serversAtLocked(uint32_t ip) {
  int n = 0;
  for (PtrList::Node* node = known_.records().head(); node->item != nullptr; node = node->next)
    if (static_cast<ServerMeta*>(node->item)->address() == ip) ++n;
  return n;
}

void ServerDiscovery::destroyLocked(ServerMeta* server) {
  {
    i4_lock liveLock(live_.lock());
    live_.records().remove(server);
  }
  heard_.erase(std::remove(heard_.begin(), heard_.end(), server), heard_.end());
  known_.records().remove(server);
  delete server;
}

bool ServerDiscovery::evictLearntLocked() {
  const uint32_t selfIp = serverSettings()->ownIP_;
  const uint16_t selfPort = ownPort();
  for (PtrList::Node* node = known_.records().head(); node->item != nullptr; node = node->next) {
    auto* server = static_cast<ServerMeta*>(node->item);
    if (server->answered() || (server->address() == selfIp && server->port() == selfPort)) continue;
    destroyLocked(server);
    return true;
  }
  return false;
}

namespace {

void reportNotTaken(const char* limit, uint32_t ip, const char* format, int32_t most) {
  i4_string dotted;
  ipToText(ip, dotted);
  reportLimitOnce(limit, ip, format, dotted.c_str() != nullptr ? dotted.c_str() : "?",
                  static_cast<int>(most));
}

}  // namespace

void ServerDiscovery::onAnnouncement(uint32_t ip, uint16_t port, uint32_t localIp,
                                     const std::function<bool(uint32_t)>& mayAnswer) {
  received_.fetch_add(1, std::memory_order_relaxed);
  {
    i4_lock knownLock(known_.lock());
    // A full known list makes room by dropping a server that never answered (learnt
    // from a list, or kept from the file); a list of servers that all answered takes no
    // new one. One address stands for at most maxServersPerIP servers, so a flood from
    // one address adds only a few. A known one is refreshed. The answer goes all the same.
    ServerSettings* settings = serverSettings();
    const int32_t most = settings->maxKnownServers_;
    const int32_t perIp = settings->maxServersPerIP_;
    ServerMeta* server = known_.findByAddress(ip, port);
    if (server == nullptr && perIp > 0 && serversAtLocked(ip) >= perIp) {
      reportNotTaken("maxServersPerIP", ip, "Server %s not taken up: %d servers at that address already\n",
                     perIp);
    } else if (server == nullptr && most > 0 && known_.count() >= most && !evictLearntLocked()) {
      reportNotTaken("maxKnownServers", ip, "Server %s not taken up: %d servers known already\n", most);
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
  sent_.fetch_add(1, std::memory_order_relaxed);
}

void ServerDiscovery::onServerList(uint32_t ip, uint16_t port, std::span<const ServerAddress> listed) {
  received_.fetch_add(1, std::memory_order_relaxed);
  i4_lock knownLock(known_.lock());
  // Only the answer of a server called in this pass, and only its first: a list nobody
  // asked for, or a second one, would let anyone fill the known list.
  ServerMeta* sender = known_.findByAddress(ip, port);
  if (sender == nullptr || pass_ == 0 || sender->calledInPass() != pass_ || sender->listedInPass() == pass_) {
    listsIgnored_.fetch_add(1, std::memory_order_relaxed);
    currentChannel()->printVerbose("Server list ignored: not asked for\n");
    return;
  }
  sender->setListedInPass(pass_);
  markLiveLocked(sender);
  // Servers learnt from lists fill the known list only up to maxKnownServers and
  // maxServersPerIP an address; they are not live until they answer themselves.
  ServerSettings* settings = serverSettings();
  const int32_t most = settings->maxKnownServers_;
  const int32_t perIp = settings->maxServersPerIP_;
  int32_t known = most > 0 ? known_.count() : 0;
  if (listed.size() > static_cast<size_t>(kMaxListed)) listed = listed.first(kMaxListed);
  for (const ServerAddress& entry : listed) {
    if (entry.ip == 0 || known_.findByAddress(entry.ip, entry.port) != nullptr) continue;
    if (most > 0 && known >= most) {
      reportNotTaken("maxKnownServers", ip, "Servers listed by %s ignored: %d servers known already\n", most);
      break;
    }
    if (perIp > 0 && serversAtLocked(entry.ip) >= perIp) continue;
    findOrAddLocked(entry.ip, entry.port);
    ++known;
    if (!learnt_) learntAtMs_ = Connection::nowMs();
    learnt_ = true;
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

int ServerDiscovery::knownCount() {
  i4_lock knownLock(known_.lock());
  return known_.count();
}

int ServerDiscovery::liveCount() {
  i4_lock liveLock(live_.lock());
  return live_.count();
}

// Never destroyed: the maintenance thread is not stopped and may still be in a pass
// while the process ends.
ServerDiscovery* serverDiscovery() {
  static ServerDiscovery* discovery = new ServerDiscovery();
  return discovery;
}
