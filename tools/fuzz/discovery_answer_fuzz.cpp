// Server discovery fed fuzzed announcements and server lists (what other servers
// answer), between discovery passes and saves of the known list, with a fuzzed
// maxKnownServers. Every address is put inside 127.0.0.0/8, so the pass's own
// announcements only ever reach this machine, and the answers to announcements are
// counted instead of sent. After every step: the live list holds only known records,
// the known list holds each address once, a server list never takes the known list
// past the bound (or past its size before, when it was fuller already), an
// announcement's answer is the live list as written, and a saved list loads back as
// the same addresses.
//
// Input: a byte for maxKnownServers (its value modulo 32; 0 is no bound), then steps:
// [kind][address, 32 bits][port, 16 bits] and, for a server list, [count][count x
// (address, port)]. Kind modulo 4: announcement, server list, pass, save and reload.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/core/server_settings.h"
#include "server/records/server_meta.h"
#include "server/service/server_discovery.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

using Address = std::pair<uint32_t, uint16_t>;

std::set<Address> addresses(ServerList& list, size_t* entries = nullptr) {
  std::set<Address> all;
  size_t count = 0;
  i4_lock guard(list.lock());
  for (PtrList::Node* n = list.records().head(); n->item != nullptr; n = n->next, ++count) {
    auto* server = static_cast<ServerMeta*>(n->item);
    all.emplace(server->address(), server->port());
  }
  if (entries) *entries = count;
  return all;
}

std::string path() { return "/tmp/ombrix-fuzz-servers-" + std::to_string(getpid()) + ".met"; }

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool has(size_t n) const { return at + n <= size; }
  uint32_t u32() {
    uint32_t v = static_cast<uint32_t>(data[at]) | data[at + 1] << 8 | data[at + 2] << 16 |
                 static_cast<uint32_t>(data[at + 3]) << 24;
    at += 4;
    return v;
  }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    return v;
  }
};

// Inside 127.0.0.0/8 (the first number is the lowest byte).
uint32_t loopback(uint32_t ip) { return (ip & 0xFFFFFF00u) | 0x7Fu; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size < 1) return 0;
  ServerSettings* settings = serverSettings();
  settings->maxKnownServers_ = data[0] % 32;
  settings->isPublic_ = true;
  const int32_t most = settings->maxKnownServers_;

  ServerDiscovery discovery;
  Reader in{data, size, 1};
  int steps = 0;
  while (in.has(7) && steps++ < 48) {
    const uint8_t kind = data[in.at++] % 4;
    const uint32_t ip = loopback(in.u32());
    const uint16_t port = in.u16();
    size_t before = 0;
    addresses(discovery.knownServers(), &before);
    if (kind == 0) {
      uint32_t answered = 0;
      discovery.onAnnouncement(ip, port, 0, [&](uint32_t bytes) {
        answered = bytes;
        return false;
      });
      size_t live = 0;
      addresses(discovery.liveServers(), &live);
      const size_t listed =
          live < static_cast<size_t>(ServerDiscovery::kMaxListed) ? live : ServerDiscovery::kMaxListed;
      FUZZ_CHECK(answered == 9 + 6 * listed);
    } else if (kind == 1) {
      if (!in.has(1)) break;
      const uint8_t count = data[in.at++];
      std::vector<ServerDiscovery::ServerAddress> listed;
      for (int i = 0; i < count && in.has(6); ++i) {
        const uint32_t entryIp = loopback(in.u32());
        listed.push_back({entryIp, in.u16()});
      }
      discovery.onServerList(ip, port, listed);
      size_t after = 0;
      addresses(discovery.knownServers(), &after);
      if (most > 0)
        FUZZ_CHECK(after <= (before > static_cast<size_t>(most) ? before : static_cast<size_t>(most)));
    } else if (kind == 2) {
      discovery.discoveryPass();
    } else {
      discovery.save(path().c_str());
      ServerDiscovery reloaded;
      reloaded.load(path().c_str());
      std::remove(path().c_str());
      FUZZ_CHECK(addresses(reloaded.knownServers()) == addresses(discovery.knownServers()));
    }
    size_t known = 0;
    const std::set<Address> all = addresses(discovery.knownServers(), &known);
    FUZZ_CHECK(all.size() == known);
    for (const Address& a : addresses(discovery.liveServers())) FUZZ_CHECK(all.count(a) == 1);
  }
  return 0;
}
