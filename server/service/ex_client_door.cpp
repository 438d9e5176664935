#include "server/service/ex_client_door.h"

#include <cstring>
#include <vector>

#include "i4min/file/file.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/thread/critical_section.h"
#include "server/app/output_channel.h"
#include "server/app/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/search/search.h"
#include "server/service/client_connection.h"
#include "server/service/client_messages.h"
#include "server/service/client_table.h"
#include "server/service/file_entry.h"
#include "server/service/file_index.h"
#include "server/service/server_discovery.h"

namespace {

constexpr uint32_t kScratchGrowth = 1024;
// A result carries the marker and the opcode before its record.
constexpr uint32_t kMaxRecordBytes = UDPDoor::kBufferSize - 2;

}  // namespace

ExClientDoor::ExClientDoor(socketpool* pool, int32_t port, int timeout_ms)
    : UDPDoor(pool, port, timeout_ms), scratch_(nullptr, 0, kScratchGrowth) {}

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
  reply(out.tell());
}

void ExClientDoor::replyRecord(Meta& record) {
  scratch_.seek(0);
  if (!record.toNetwork(scratch_)) return;
  replyScratch();
}

void ExClientDoor::replyEntry(const FileEntry& entry) {
  scratch_.seek(0);
  entry.writeRecord(scratch_);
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
  FoundFiles results;
  // The records belong to the index: they are sent before its lock is let go. Only the
  // first page exists here, and the door's own ID (0) sees only files with a high-ID
  // source.
  i4_read_lock guard(index->indexLock());
  index->search(search, results, kMaxResults, 0);
  // At most one page: kMaxResults, or one more from the keyword index.
  int sent = 0;
  for (const FileEntry* entry : results) {
    if (sent++ > kMaxResults) break;
    replyEntry(*entry);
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
  serverDiscovery()->onAnnouncement(ip, port, [this, ip](uint32_t bytes) { return spendBudget(ip, bytes); });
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
