#include "server/service/ex_client_door.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/thread/critical_section.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_entry.h"
#include "server/search/file_index.h"
#include "server/search/search.h"
#include "server/service/client_connection.h"
#include "server/service/client_messages.h"
#include "server/service/client_table.h"
#include "server/service/server_discovery.h"

namespace {

constexpr uint32_t kScratchGrowth = 1024;
// A result carries the marker and the opcode before its record.
constexpr uint32_t kMaxRecordBytes = UDPDoor::kBufferSize - 2;
// A description request: marker and opcode, and the challenge when there is one.
constexpr uint32_t kPlainDescriptionRequest = 2;
constexpr uint32_t kChallengeLength = 4;
// What an answer holds beside its two texts: marker, opcode, then two string lengths;
// or the challenge, a tag count and two string tags (kind, one-byte name, length).
constexpr uint32_t kPlainDescriptionFrame = 2 + 2 + 2;
constexpr uint32_t kTaggedDescriptionFrame = 2 + kChallengeLength + 4 + 2 * (1 + 3 + 2);

// The server record's text in the string tag id, "" when it has none.
const char* ownText(int32_t id) {
  const void* value = serverRecord().getTagValue(tagIdText(id));
  return value != nullptr ? static_cast<const char*>(value) : "";
}

void writeText(i4_file& out, const char* text, uint32_t length) {
  write_16(out, static_cast<uint16_t>(length));
  if (length > 0) out.write(text, length);
}

// A string tag named by the well-known id, in the byte form tags are written in.
void writeStringTag(i4_file& out, int32_t id, const char* text, uint32_t length) {
  write_8(out, kTagKindString);
  write_16(out, 1);
  write_8(out, static_cast<uint8_t>(id));
  writeText(out, text, length);
}

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

ExClientDoor::ExClientDoor(SocketPool* pool, int32_t port, int timeout_ms, int readers, bool report)
    : UDPDoor(pool, port, timeout_ms, readers, report), scratch_(nullptr, 0, kScratchGrowth) {}

ExClientDoor::ExClientDoor(SocketPool* pool, ExClientDoor& first)
    : UDPDoor(pool, first), scratch_(nullptr, 0, kScratchGrowth) {}

ExClientDoor::~ExClientDoor() { free4(scratch_.buffer()); }

void ExClientDoor::handleDatagram() {
  i4_file& in = inStream();
  if (read_8(in) != kMarker) return;
  const uint8_t opcode = read_8(in);
  switch (opcode) {
    case kStatus:
      status(in);
      break;
    case kFileSearch:
      fileSearch(in);
      break;
    case kUserSearch:
      userSearch(in);
      break;
    case kGetSources:
      getSources(in);
      break;
    case kCallback:
      callback(in);
      break;
    case kAnnouncement:
      if (serverSettings()->isPublic_) announcement(in);
      break;
    case kServerList:
      if (serverSettings()->isPublic_) serverList(in);
      break;
    case kDescription:
      description(in);
      break;
    default:
      currentChannel()->printVerbose("ExClientDoor Unknown Msg: %d\n", opcode);
      break;
  }
}

bool ExClientDoor::fromSender(uint32_t ip) const {
  return fromAddress() != nullptr && fromAddress()->ip() == ip;
}

void ExClientDoor::status(i4_file& in) {
  const uint32_t value = read_32(in);
  FileIndex* index = fileIndex();
  i4_file& out = outStream();
  out.seek(0);
  write_8(out, kMarker);
  write_8(out, kStatusAnswer);
  write_32(out, value);
  write_32(out, static_cast<uint32_t>(clientTable()->clientCount()));
  write_32(out, static_cast<uint32_t>(index != nullptr ? index->fileCount() : 0));
  const ServerSettings* settings = serverSettings();
  if (settings->largeFiles_) {
    // The long form: the server's limits and what it takes over UDP.
    const uint32_t files =
        static_cast<uint32_t>(settings->maxFilesPerClient_ > 0 ? settings->maxFilesPerClient_ : 0);
    write_32(out, static_cast<uint32_t>(settings->maxClients_));
    write_32(out, files);  // soft limit: the server has one bound, so both are it
    write_32(out, files);  // hard limit
    write_32(out, kUdpLargeFilesFlag);
    write_32(out, static_cast<uint32_t>(std::max(clientTable()->lowIdCount(), 0)));
  }
  reply(out.tell());
}

void ExClientDoor::replyRecord(Meta& record) {
  scratch_.seek(0);
  if (!record.toNetwork(scratch_)) return;
  replyScratch();
}

void ExClientDoor::replyScratch() {
  if (scratch_.tell() > kMaxRecordBytes) return;
  i4_file& out = outStream();
  out.seek(0);
  write_8(out, kMarker);
  write_8(out, kSearchResult);
  out.write(scratch_.buffer(), scratch_.tell());
  reply(out.tell());
}

void ExClientDoor::fileSearch(i4_file& in) {
  Search search;
  if (!search.readFromBytes(in)) return;
  FileIndex* index = fileIndex();
  if (index == nullptr) return;
  // An asker over UDP has announced nothing; one whose query carries a 64-bit operand
  // takes large files (no other client sends one).
  search.setTakesLargeFiles(search.usesWideOperand());
  FoundFiles results;
  // Where each answer starts in page_ (the marker, the opcode, the record).
  uint32_t starts[kMaxResults + 2];
  int answers = 0;
  page_.clear();
  {
    // The records belong to the index: they are copied out before its lock is let go.
    // Only the first page exists here, and the door's own ID (0) sees only files with a
    // high-ID source.
    i4_read_lock guard(index->indexLock());
    index->search(search, results, kMaxResults, 0);
    // At most one page: kMaxResults, or one more from the keyword index.
    const size_t n = std::min(results.size(), static_cast<size_t>(kMaxResults) + 1);
    // As for a TCP page: each record is fetched a few results ahead of writing it.
    constexpr size_t kAhead = 4;
    for (size_t i = 0; i < n && i < kAhead; ++i) results[i]->prefetchRecord();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) results[i + kAhead]->prefetchRecord();
      starts[answers++] = static_cast<uint32_t>(page_.size());
      uint8_t* head = page_.grow(2);
      head[0] = kMarker;
      head[1] = kSearchResult;
      results[i]->appendRecord(page_);
    }
  }
  starts[answers] = static_cast<uint32_t>(page_.size());
  for (int i = 0; i < answers; ++i) {
    const uint32_t length = starts[i + 1] - starts[i];
    // A record too large for one datagram is skipped, never cut.
    if (length > kBufferSize) continue;
    uint8_t* space = answerSpace();
    if (space == nullptr) return;
    std::memcpy(space, page_.data() + starts[i], length);
    queueAnswer(length);
  }
}

void ExClientDoor::userSearch(i4_file& in) {
  Search search;
  if (!search.readFromBytes(in)) return;
  ClientTable* table = clientTable();
  FileList results;
  // The records belong to their clients, which cannot leave while the list is locked.
  i4_lock guard(table->clientListLock());
  table->collectMatching(search, results, kMaxResults);
  int sent = 0;
  for (PtrList::Node* n = results.records().head(); n->item != nullptr && sent < kMaxResults;
       n = n->next, ++sent)
    replyRecord(*static_cast<Meta*>(n->item));
  results.clear();
}

void ExClientDoor::getSources(i4_file& in) {
  // A short hash is padded with zeros.
  uint8_t hash[16] = {};
  in.read(hash, sizeof hash);
  FileIndex* index = fileIndex();
  if (index == nullptr) return;
  i4_read_lock guard(index->indexLock());
  const FileEntry* entry = index->find(hash);
  if (entry == nullptr || entry->sourceCount() <= 0) return;
  const int n = entry->sourceCount() < kMaxSources ? entry->sourceCount() : kMaxSources;
  i4_file& out = outStream();
  out.seek(0);
  write_8(out, kMarker);
  write_8(out, kSources);
  out.write(hash, sizeof hash);
  write_8(out, static_cast<uint8_t>(n));
  for (int i = 0; i < n; ++i) {
    const Source& source = entry->source(i);
    write_32(out, source.clientId);
    write_16(out, source.port);
  }
  reply(out.tell());
}

void ExClientDoor::callback(i4_file& in) {
  const uint32_t askerId = read_32(in);
  const uint16_t askerPort = read_16(in);
  const uint32_t targetId = read_32(in);
  // The target must have a low ID and the asker a high ID the target can connect to;
  // that ID is the asker's address, so it must be where the datagram came from (no one
  // can send a client to connect elsewhere).
  if (targetId >= kMaxLowId || askerId <= kMaxLowId || !fromSender(askerId)) return;
  {
    ClientTable* table = clientTable();
    // The target cannot leave the table until the message is queued.
    i4_lock guard(table->clientListLock());
    if (ClientConnection* target = table->findById(targetId)) {
      target->queuePacket(makeCallbackRequested(askerId, askerPort));
      return;
    }
  }
  i4_file& out = outStream();
  out.seek(0);
  write_8(out, kMarker);
  write_8(out, kCallbackFailed);
  write_32(out, targetId);
  reply(out.tell());
}

void ExClientDoor::announcement(i4_file& in) {
  const uint32_t ip = read_32(in);
  const uint16_t port = read_16(in);
  // A server announces itself from its own address; the answer never goes elsewhere.
  if (!fromSender(ip)) return;
  // The answer goes to the sender's address: it counts against that address's budget.
  serverDiscovery()->onAnnouncement(ip, port, localAddress(),
                                    [this, ip](uint32_t bytes) { return spendBudget(ip, bytes); });
}

void ExClientDoor::serverList(i4_file& in) {
  const uint32_t ip = read_32(in);
  const uint16_t port = read_16(in);
  const uint8_t count = read_8(in);
  // Everything is read before anything is taken up, so a short datagram changes nothing.
  std::vector<ServerDiscovery::ServerAddress> listed(count);
  for (auto& server : listed) {
    server.ip = read_32(in);
    server.port = read_16(in);
  }
  if (!fromSender(ip)) return;
  serverDiscovery()->onServerList(ip, port, listed);
}

void ExClientDoor::description(i4_file& in) {
  const uint32_t length = datagramLength();
  const bool challenged = length == kPlainDescriptionRequest + kChallengeLength;
  if (length != kPlainDescriptionRequest && !challenged) return;  // not a request we know
  uint8_t challenge[kChallengeLength] = {};
  if (challenged) readAll(in, challenge, sizeof challenge);
  const char* name = ownText(kTagName);
  const char* text = ownText(kTagDescription);
  // Both texts in one datagram: the name first, the description in what is left.
  uint32_t room = kBufferSize - (challenged ? kTaggedDescriptionFrame : kPlainDescriptionFrame);
  const uint32_t nameLength = smaller(i4_strlen(name), smaller(room, kMaxWireText));
  room -= nameLength;
  const uint32_t textLength = smaller(i4_strlen(text), smaller(room, kMaxWireText));
  i4_file& out = outStream();
  out.seek(0);
  write_8(out, kMarker);
  write_8(out, kDescriptionAnswer);
  if (challenged) {
    out.write(challenge, sizeof challenge);
    write_32(out, 2);
    writeStringTag(out, kTagName, name, nameLength);
    writeStringTag(out, kTagDescription, text, textLength);
  } else {
    writeText(out, name, nameLength);
    writeText(out, text, textLength);
  }
  reply(out.tell());
}
