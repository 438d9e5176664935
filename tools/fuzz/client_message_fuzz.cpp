// A client connection's message handler driven with a sequence of fuzzed frames, as
// its doTask hands them over (a read error or a false answer drops the connection,
// which is then destroyed and replaced). Two fuzzed connections share the server with
// three fixed clients (one high ID in a room, one low ID, one that never logged in)
// and their published files. After every frame each queued answer must have the shape
// of its message, and search and sources answers must agree with the search and the
// index; when the fuzzed connections are gone the fixed clients' files must
// all still be in the index, and when everyone is gone the index must be empty. The
// index is the kept one of its kind (shared_index.h); in twin runs each input is played
// again on a new index and must give the same answers, byte for byte.
//
// Input: a flags byte (bit 0 keyword index, bit 1 pages of 3 results instead of 200,
// bit 2 low IDs about to run out, bit 3 a filter in force), then repeated [connection
// byte][opcode][body length, 16 bits][body]. Bit 0 of the connection byte picks one of
// the two fuzzed connections; bit 1 makes a new one start with a high ID, as a client
// that passed the reachability test would.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "i4min/string/string.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_entry.h"
#include "server/search/file_index.h"
#include "server/search/keyword_index.h"
#include "server/search/search.h"
#include "server/search/search_node.h"
#include "server/service/client_connection.h"
#include "server/service/client_table.h"
#include "server/service/room.h"
#include "server/service/room_list.h"
#include "server/tasks/packet.h"
#include "tools/fuzz/fuzz_support.h"
#include "tools/fuzz/shared_index.h"

namespace {

// A client without a socket, with an ID and a record set by hand.
class FixedClient : public ClientConnection {
 public:
  FixedClient(uint32_t id, const char* name, uint8_t key) : ClientConnection(nullptr, nullptr) {
    setId(id);
    port_ = 4662;
    record().setClientId(id);
    record().setPort(4662);
    if (name) record().setName(name);
    uint8_t hash[16];
    std::memset(hash, key, sizeof hash);
    record().setHash(hash);
  }
};

// The records of a file or user search answer must satisfy the asker's search, be
// listed once, and (files) be visible to the asker; a sources answer lists as many
// sources as the file has, up to the limit. The index and the table are as the
// handler left them.
void checkAnswer(ClientConnection& asker, const std::string& body) {
  const uint8_t opcode = static_cast<uint8_t>(body[0]);
  std::string copy = body;
  i4_buffer_file in(copy.data() + 1, static_cast<uint32_t>(copy.size() - 1), 0);
  if (opcode == 0x42) {
    i4_read_lock guard(fileIndex()->indexLock());
    const FileEntry* entry = fileIndex()->find(reinterpret_cast<const uint8_t*>(copy.data() + 1));
    FUZZ_CHECK(entry != nullptr);
    const int32_t expected = entry->sourceCount() < ClientConnection::kMaxSources
                                 ? entry->sourceCount()
                                 : ClientConnection::kMaxSources;
    FUZZ_CHECK(static_cast<uint8_t>(copy[17]) == expected);
    return;
  }
  if (opcode != 0x33 && opcode != 0x43) return;
  FileList list;
  FUZZ_CHECK(list.fromNetwork(in));
  FUZZ_CHECK(list.count() <= serverSettings()->maxSearchResults_ + 1);
  std::vector<std::string> hashes;
  for (PtrList::Node* n = list.records().head(); n->item; n = n->next) {
    auto* record = static_cast<Meta*>(n->item);
    FUZZ_CHECK(asker.searchState().matches(*record));
    hashes.emplace_back(reinterpret_cast<const char*>(record->hash()), 16);
    if (opcode == 0x33 && asker.id() <= kMaxLowId) {
      i4_read_lock guard(fileIndex()->indexLock());
      const FileEntry* entry = fileIndex()->find(record->hash());
      FUZZ_CHECK(entry != nullptr && entry->highSourceCount() > 0);
    }
  }
  list.deleteAll();
  if (opcode == 0x33) {
    std::sort(hashes.begin(), hashes.end());
    FUZZ_CHECK(std::adjacent_find(hashes.begin(), hashes.end()) == hashes.end());
  }
}

// Every answer of the input being played, each after the tag of its connection.
std::string* transcript = nullptr;

// Takes every queued answer off a connection, checks it and writes it down after tag;
// asker is the connection itself when it is one of the fuzzed ones.
void drain(Connection& connection, char tag, ClientConnection* asker = nullptr) {
  int taken = 0;
  while (Packet* p = static_cast<Packet*>(connection.sendQueue().takeFirst())) {
    FUZZ_CHECK(++taken <= 4096);
    FUZZ_CHECK(p->bodyLength() > 0);
    FUZZ_CHECK(p->header()[0] == Packet::kMarker);
    const uint32_t declared = p->header()[1] | p->header()[2] << 8 | p->header()[3] << 16 |
                              static_cast<uint32_t>(p->header()[4]) << 24;
    FUZZ_CHECK(declared == p->bodyLength());
    const std::string body(reinterpret_cast<const char*>(p->body().buffer()), p->bodyLength());
    FUZZ_CHECK(fuzz::wellFormedServerMessage(body));
    if (asker) checkAnswer(*asker, body);
    *transcript += tag + fuzz::u32(static_cast<uint32_t>(body.size())) + body;
    delete p;
  }
}

std::unique_ptr<Meta> fileRecord(uint8_t key, const char* name, int32_t size) {
  auto record = std::make_unique<Meta>();
  uint8_t hash[16];
  std::memset(hash, key, sizeof hash);
  record->setHash(hash);
  record->setName(name);
  record->setTagById(kTagSize, &size);
  return record;
}

// Offers the records through the connection, as its client would, so that it withdraws
// them when it leaves.
void publishAs(ClientConnection& client, std::vector<std::unique_ptr<Meta>> records) {
  FileList list;
  for (auto& r : records) list.append(r.release());
  fuzz::GrowingStream offer;
  FUZZ_CHECK(list.toNetwork(offer.stream()));
  list.deleteAll();
  const std::string bytes = offer.bytes();
  i4_buffer_file in = fuzz::readStream(bytes);
  FUZZ_CHECK(client.handleMessage(0x15, in));
}

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::setUp();
  ServerSettings* s = serverSettings();
  serverRecord().setName("fuzz server");
  s->clearWelcomeLines();
  s->addWelcomeLine("server version 16.36");
  s->addWelcomeLine("Hello");
  s->minVersion_ = 50;
  s->maxVersion_ = 2000;
  roomList()->clear();
  roomList()->addRoom("Lobby");
  roomList()->addRoom("Music");
}

uint32_t entrySources(const uint8_t* hash) {
  i4_read_lock guard(fileIndex()->indexLock());
  const FileEntry* entry = fileIndex()->find(hash);
  return entry ? static_cast<uint32_t>(entry->sourceCount()) : 0;
}

// Plays one input (size at least 1) and gives its transcript.
std::string play(const uint8_t* data, size_t size, bool freshIndex) {
  std::string answers;
  transcript = &answers;
  fuzz::installIndex(data[0] & 1, (data[0] & 8) ? "(forbidden)|(#SIZE > 100000000)" : nullptr, freshIndex);
  serverSettings()->maxSearchResults_ = (data[0] & 2) ? 3 : 200;
  if (data[0] & 4)
    clientTable()->setIdState(0xFFFFFE, 0, false);
  else
    clientTable()->setIdState(1, 0, false);

  auto high = std::make_unique<FixedClient>(0x0A00000A, "alice high", 0xA1);
  auto low = std::make_unique<FixedClient>(0x50, "bob low", 0xB2);
  auto silent = std::make_unique<ClientConnection>(nullptr, nullptr);
  std::vector<std::unique_ptr<Meta>> highFiles;
  highFiles.push_back(fileRecord(1, "song one.mp3", 4000));
  highFiles.push_back(fileRecord(2, "shared file", 10));
  publishAs(*high, std::move(highFiles));
  std::vector<std::unique_ptr<Meta>> lowFiles;
  lowFiles.push_back(fileRecord(2, "shared file", 10));
  lowFiles.push_back(fileRecord(3, "low video.avi", 70000));
  publishAs(*low, std::move(lowFiles));
  Room* lobby = roomList()->findRoom(2);
  high->setRoom(lobby);
  lobby->join(high.get());
  drain(*high, 'h');
  const int32_t baseline = fileIndex()->fileCount();
  const uint8_t* files[3];
  uint32_t sources[3];
  std::vector<std::unique_ptr<Meta>> probes;
  for (uint8_t key = 1; key <= 3; ++key) {
    probes.push_back(fileRecord(key, "", 0));
    files[key - 1] = probes.back()->hash();
    sources[key - 1] = entrySources(files[key - 1]);
  }

  std::unique_ptr<ClientConnection> fuzzed[2];
  size_t at = 1;
  for (int frames = 0; frames < 64 && at + 4 <= size; ++frames) {
    const int which = data[at] & 1;
    const uint8_t opcode = data[at + 1];
    size_t length = data[at + 2] | static_cast<size_t>(data[at + 3]) << 8;
    at += 4;
    if (length > size - at) length = size - at;
    std::string body(reinterpret_cast<const char*>(data + at), length);
    at += length;

    if (!fuzzed[which]) {
      if (data[at - 4] & 2)
        fuzzed[which] = std::make_unique<FixedClient>(0x0B00000B + which, nullptr, 0xF0 + which);
      else
        fuzzed[which] = std::make_unique<ClientConnection>(nullptr, nullptr);
    }
    i4_buffer_file in(body.data(), static_cast<uint32_t>(body.size()), 0);
    bool keep;
    try {
      keep = fuzzed[which]->handleMessage(opcode, in);
    } catch (const i4_err&) {
      keep = false;
    }
    for (int i = 0; i < 2; ++i)
      if (fuzzed[i]) drain(*fuzzed[i], static_cast<char>('0' + i), fuzzed[i].get());
    drain(*high, 'h');
    drain(*low, 'l');
    drain(*silent, 's');
    if (!keep) fuzzed[which].reset();
  }
  fuzzed[0].reset();
  fuzzed[1].reset();
  drain(*high, 'h');
  drain(*low, 'l');

  // The fixed clients lost nothing to the fuzzed ones, and nothing the fuzzed ones
  // published is still found (the keyword lists included).
  FUZZ_CHECK(fileIndex()->fileCount() == baseline);
  for (int i = 0; i < 3; ++i) FUZZ_CHECK(entrySources(files[i]) == sources[i]);
  for (const char* word : {"song", "shared", "file", "video", "a", "mp3", "x"}) {
    Search search;
    search.setRoot(new SN_AnyString(word));
    FoundFiles results;
    i4_read_lock guard(fileIndex()->indexLock());
    fileIndex()->search(search, results, 1000, 0x0C00000C);
    for (const FileEntry* found : results) {
      const uint8_t* hash = found->hash();
      FUZZ_CHECK(hash[0] >= 1 && hash[0] <= 3 && std::memcmp(hash, files[hash[0] - 1], 16) == 0);
    }
  }
  FUZZ_CHECK(lobby->memberCount() == 1);

  high.reset();
  low.reset();
  silent.reset();
  FUZZ_CHECK(fileIndex()->fileCount() == 0);
  FUZZ_CHECK(clientTable()->clientCount() == 0);
  for (uint8_t key = 1; key <= 3; ++key) FUZZ_CHECK(entrySources(files[key - 1]) == 0);
  FUZZ_CHECK(roomList()->findRoom(2)->memberCount() == 0);
  fuzz::uninstallIndex();
  transcript = nullptr;
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  if (size < 1) return 0;
  const std::string answers = play(data, size, false);
  if (fuzz::twinRuns()) FUZZ_CHECK(play(data, size, true) == answers);
  return 0;
}
