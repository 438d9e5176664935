#include "server/service/client_connection.h"

#include <memory>
#include <optional>

#include "i4min/file/file.h"
#include "i4min/memory/heap_return.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/proxy_socket.h"
#include "i4min/network/socket.h"
#include "server/core/address_text.h"
#include "server/core/frame_codec.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/records/file_list.h"
#include "server/records/meta_tag.h"
#include "server/records/server_record.h"
#include "server/search/file_index.h"
#include "server/service/client_messages.h"
#include "server/service/client_table.h"
#include "server/service/live_servers.h"
#include "server/service/room.h"
#include "server/service/room_list.h"
#include "server/tasks/packet.h"
#include "server/tasks/socket_pool.h"

ClientConnection::ClientConnection(i4_socket* socket, SocketPool* pool) : Connection(socket, pool) {
  if (socket_) {
    std::unique_ptr<i4_ip_address> peer(socket_->peer_address());
    if (peer) peerIp_ = peer->ip();
  }
  // Compressed frames are taken only while the setting is on: otherwise 0xD4 is a bad
  // marker, as it always was.
  inPacket_.setAcceptCompressed(serverSettings()->compression_);
  clientTable()->addClient(this);
}

// A login waiting for its reachability test: the record it brought, the ID it had, and
// the socket of the test (owned).
struct ClientConnection::PendingLogin {
  Meta incoming;
  uint32_t oldId = 0;
  std::unique_ptr<i4_socket> test;
  uint64_t startedMs = 0;
};

ClientConnection::~ClientConnection() { retire(); }

void ClientConnection::retire() {
  if (retired_) return;
  retired_ = true;
  if (pendingLogin_) {
    // The high ID claimed for the test goes back: the login never ended.
    const uint32_t oldId = pendingLogin_->oldId;
    endReachabilityTest();
    setId(oldId);
  }
  if (room_) {
    room_->leave(this);
    room_ = nullptr;
  }
  if (FileIndex* index = fileIndex()) {
    // Publications made before login carry ID 0, shared with other connections: each
    // connection withdraws only the sources it made, never walking the whole index.
    index->withdraw(unloggedPublications_, 0);
    index->withdraw(publications_, id_);
  }
  clientTable()->removeClient(this);
  // What a client held leaves holes in the heap that stay resident unless trimmed: its
  // files (about kHeapBytesPerFile each, index and record) and its unsent answers.
  const size_t files = unloggedPublications_.size() + publications_.size();
  // The lists of what it published go now, not with the connection (which the pool
  // frees later), so that the trim below finds them freed.
  Publications().swap(unloggedPublications_);
  Publications().swap(publications_);
  const size_t answers = queuedBytes();
  discardQueue();
  i4_heap_released(files * kHeapBytesPerFile + answers);
}

void ClientConnection::setId(uint32_t id) {
  ClientTable* table = clientTable();
  i4_lock guard(table->clientListLock());
  table->changeIdLocked(this, id_, id);
  id_ = id;
}

bool ClientConnection::handleMessage(uint8_t opcode, i4_file& body) {
  if (rejected_.load()) return false;
  switch (opcode) {
    case kOpLogin:
      return login(body);
    case kOpGetServerList:
      sendServerList();
      return true;
    case kOpOfferFiles:
      return offerFiles(body);
    case kOpSearchFiles:
      return searchFiles(body);
    case kOpDisconnect:
      return false;
    case kOpGetSources:
      getSources(body);
      return true;
    case kOpSearchUsers:
      searchUsers(body);
      return true;
    case kOpQueryUser:
      queryUser(body);
      return true;
    case kOpCallbackRequest:
      requestCallback(body);
      return true;
    case kOpListRooms:
      listRooms();
      return true;
    case kOpRoomText:
      roomText(body);
      return true;
    case kOpJoinRoom:
      joinRoom(body);
      return true;
    case kOpIgnored: {
      read_32(body);
      i4_string discarded(body);
      return true;
    }
    case kOpMoreResults:
      if (searchState_.resumeBucket() >= 0) sendResultsPage();
      return true;
    default:
      return Connection::handleMessage(opcode, body);
  }
}

// ---- login ----

std::unique_ptr<i4_socket> ClientConnection::connectBack(uint32_t ip, uint16_t port) {
  i4_network* network = i4_get_network();
  if (!network) return nullptr;
  i4_string text;
  ipToText(ip, text);
  std::unique_ptr<i4_address> address(network->resolve(text));
  if (!address) return nullptr;
  address->set_port(port);
  return std::unique_ptr<i4_socket>(network->connect(address.get(), 1, false));
}

bool ClientConnection::answers(i4_socket& socket, int timeoutMs) {
  const bool answered = socket.wait(I4_WRITABLE | I4_EXCEPTIONAL, timeoutMs) == I4_WRITABLE;
  socket.close();
  return answered;
}

bool ClientConnection::isReachable(uint32_t ip, uint16_t port, int timeoutMs) {
  std::unique_ptr<i4_socket> socket = connectBack(ip, port);
  return socket && answers(*socket, timeoutMs);
}

bool ClientConnection::claimHighId(uint32_t peerIp) {
  // The high ID is claimed before the test, so a second login from the same address
  // running at the same time gets a low ID.
  if (peerIp <= kMaxLowId) return false;
  ClientTable* table = clientTable();
  i4_lock guard(table->clientListLock());
  if (id_ != peerIp && table->findOtherById(peerIp, this)) return false;
  setId(peerIp);
  return true;
}

uint32_t ClientConnection::settleId(uint32_t oldId, bool claimed, bool reachable) {
  if (claimed && reachable) return id_;
  ClientTable* table = clientTable();
  // A client that already holds a low ID keeps it.
  uint32_t id = (oldId != 0 && oldId <= kMaxLowId) ? oldId : table->allocateId();
  if (claimed) setId(oldId);
  return id;
}

bool ClientConnection::startReachabilityTest(std::unique_ptr<i4_socket>& socket) {
  if (socketPool_ == nullptr || !inPool()) return false;
  // A tunnel runs its handshake in its own waits: that test stays one blocking call.
  if (dynamic_cast<i4_proxy_socket*>(socket.get()) != nullptr) return false;
  if (!socketPool_->watchExtra(this, socket->handle(), I4_WRITABLE)) return false;
  pendingLogin_->test = std::move(socket);
  pendingLogin_->startedMs = nowMs();
  socketPool_->kickAfter(this, kReachabilityTimeoutMs);
  holdFrames();
  return true;
}

void ClientConnection::endReachabilityTest() {
  if (!pendingLogin_ || !pendingLogin_->test) return;
  if (socketPool_ != nullptr) {
    socketPool_->forgetExtra(this, pendingLogin_->test->handle());
    socketPool_->cancelTimers(this);  // its time limit is no longer needed
  }
  pendingLogin_->test->close();
  pendingLogin_->test.reset();
}

int ClientConnection::resumeHeld() {
  if (!pendingLogin_ || !pendingLogin_->test) return kHeldDone;
  const uint32_t shown = pendingLogin_->test->test_ready(I4_WRITABLE | I4_EXCEPTIONAL, 0);
  if (shown == 0 && nowMs() - pendingLogin_->startedMs < static_cast<uint64_t>(kReachabilityTimeoutMs)) {
    // Kicked for something else (a timer of an earlier test, a queued answer): the
    // test goes on being watched.
    socketPool_->rearmExtra(this, pendingLogin_->test->handle(), I4_WRITABLE);
    return kStillHeld;
  }
  endReachabilityTest();
  std::unique_ptr<PendingLogin> pending = std::move(pendingLogin_);
  const uint32_t id = settleId(pending->oldId, true, shown == I4_WRITABLE);
  if (id == 0) return kHeldDrop;  // no ID left: the login is refused
  return finishLogin(pending->incoming, pending->oldId, id) ? kHeldDone : kHeldDrop;
}

bool ClientConnection::login(i4_file& body) {
  Meta incoming;
  // Read no further than the record bounds: a login past them is refused as soon as its
  // first tag past them is read, whatever it declared or still holds.
  const ServerSettings* bounded = serverSettings();
  Meta::Bounds bounds;
  bounds.maxTags = bounded->maxTagsPerRecord_ > 0 ? static_cast<uint32_t>(bounded->maxTagsPerRecord_) : 0;
  bounds.maxTagBytes = bounded->maxTagBytes_ > 0 ? static_cast<uint64_t>(bounded->maxTagBytes_) : 0;
  if (!incoming.fromNetwork(body, bounds)) {
    if (!bounds.exceeded) return false;
    i4_string dotted;
    ipToText(peerIp_, dotted);
    reportLimitOnce("loginRecord", peerIp_,
                    "Login from %s refused: more than %d tags or %d bytes of tag values\n",
                    dotted.c_str() != nullptr ? dotted.c_str() : "?", serverSettings()->maxTagsPerRecord_,
                    serverSettings()->maxTagBytes_);
    return false;
  }
  const int32_t announcedPort = static_cast<int16_t>(incoming.port());

  uint32_t peerIp = 0;
  if (socket_) {
    std::unique_ptr<i4_ip_address> peer(socket_->peer_address());
    if (peer) peerIp = peer->ip();
  }

  const uint32_t oldId = id_;
  const bool claimed = claimHighId(peerIp);
  bool reachable = false;
  if (claimed) {
    std::unique_ptr<i4_socket> test = connectBack(peerIp, static_cast<uint16_t>(announcedPort));
    if (test) {
      // The test is waited for by the pool, never by this worker: the answers go out
      // when it ends, and the connection's next frames wait behind it.
      pendingLogin_ = std::make_unique<PendingLogin>();
      pendingLogin_->oldId = oldId;
      if (startReachabilityTest(test)) {
        pendingLogin_->incoming.tags().appendAll(incoming.tags());
        incoming.tags().clear();
        pendingLogin_->incoming.setHash(incoming.hash());
        pendingLogin_->incoming.setPort(incoming.port());
        return true;
      }
      pendingLogin_.reset();
      // Without a pool to wait for it, or through a proxy: one blocking wait.
      reachable = answers(*test, kReachabilityTimeoutMs);
    }
  }
  const uint32_t id = settleId(oldId, claimed, reachable);
  if (id == 0) return false;  // no ID left: the login is refused
  return finishLogin(incoming, oldId, id);
}

bool ClientConnection::finishLogin(Meta& incoming, uint32_t oldId, uint32_t id) {
  i4_string dotted;
  ipToText(id, dotted);
  {
    // Other handlers read the record and ID under these locks.
    i4_lock listGuard(clientTable()->clientListLock());
    std::optional<i4_lock> roomGuard;
    if (room_) roomGuard.emplace(room_->lock());
    record_.setHash(incoming.hash());
    record_.setPort(incoming.port());
    // A new login replaces the record's tags: adding to them let a client grow its
    // record without end by logging in again and again, and kept the first name.
    record_.clearTags();
    for (PtrList::Node* n = incoming.tags().head(); n->item; n = n->next)
      record_.addTag(static_cast<MetaTag*>(n->item));
    incoming.tags().clear();
    record_.setClientId(id);
    setId(id);
    port_ = static_cast<int16_t>(incoming.port());
    idText_ = dotted;
  }
  if (oldId != 0 && oldId != id) {
    // What was published under the old ID would otherwise outlive the connection.
    if (FileIndex* index = fileIndex()) index->withdraw(publications_, oldId);
    publications_.clear();
    clientTable()->releaseId(oldId);
  }

  serverMetrics()->countLogin();
  currentChannel()->printVerbose("ID=%d \n", static_cast<int32_t>(id));
  const bool compression = serverSettings()->compression_;
  const bool largeFiles = serverSettings()->largeFiles_;
  // The client says in its record whether it reads compressed frames and large files;
  // the server says in the ID message which of them it does.
  const uint32_t capabilities = static_cast<uint32_t>(record_.getIntTag(FrameCodec::kCapabilityTagName));
  setCompressFrames(compression && (capabilities & FrameCodec::kCompressionFlag) != 0);
  searchState_.setTakesLargeFiles(largeFiles && (capabilities & FrameCodec::kLargeFilesFlag) != 0);
  const uint32_t flags =
      (compression ? FrameCodec::kCompressionFlag : 0) | (largeFiles ? FrameCodec::kLargeFilesFlag : 0);
  queuePacket(flags != 0 ? makeIdMessage(id, flags) : makeIdMessage(id));
  greet();
  return true;
}

void ClientConnection::greet() {
  ServerSettings* settings = serverSettings();
  const int32_t version = record_.getIntTag(tagIdText(kTagVersion));
  if (settings->minVersion_ <= version && version <= settings->maxVersion_) {
    i4_lock guard(settings->welcomeLines_.lock());
    for (PtrList::Node* n = settings->welcomeLines_.head(); n->item; n = n->next)
      queuePacket(makeTextMessage(static_cast<const char*>(n->item)));
    return;
  }
  i4_string text;
  i4_string_printf(text, "You have an out of date client please go to %s and upgrade.",
                   settings->upgradeSite_.c_str());
  queuePacket(makeTextMessage(text.c_str()));
  rejected_.store(true);
}

// ---- requests ----

void ClientConnection::sendServerList() {
  Packet* servers = new Packet(2 + 6 * kMaxServersListed);
  write_8(servers->body(), kOpServerList);
  writeLiveServers(servers->body());
  servers->finish();
  queuePacket(servers);
  // The server's own record is fixed once the settings are loaded.
  queuePacket(makeRecordMessage(kOpServerIdentity, serverRecord()));
}

bool ClientConnection::offerFiles(i4_file& body) {
  // Before login the ID is 0, which every connection that has not logged in shares:
  // the connection remembers what it published so that it withdraws only its own.
  Publications* made = id_ == 0 ? &unloggedPublications_ : &publications_;
  if (FileIndex* index = fileIndex()) {
    const ServerSettings* settings = serverSettings();
    FileIndex::OfferLimits limits;
    limits.maxTags = settings->maxTagsPerRecord_ > 0 ? static_cast<uint32_t>(settings->maxTagsPerRecord_) : 0;
    limits.maxTagBytes = settings->maxTagBytes_ > 0 ? static_cast<uint64_t>(settings->maxTagBytes_) : 0;
    if (settings->maxFilesPerClient_ > 0) {
      const size_t most = static_cast<size_t>(settings->maxFilesPerClient_);
      const size_t held = unloggedPublications_.size() + publications_.size();
      limits.roomForFiles = held < most ? most - held : 0;
    }
    const bool read = index->publishOffer(body, id_, static_cast<uint16_t>(port_), made, &limits);
    i4_string dotted;
    ipToText(peerIp_, dotted);
    const char* from = dotted.c_str() != nullptr ? dotted.c_str() : "?";
    if (limits.tooLarge)
      reportLimitOnce("maxTagsPerRecord", peerIp_,
                      "Files from %s skipped: more than %d tags or %d bytes of tag values\n", from,
                      settings->maxTagsPerRecord_, settings->maxTagBytes_);
    if (limits.beyond)
      reportLimitOnce("maxFilesPerClient", peerIp_, "Files from %s ignored: %d files published already\n",
                      from, settings->maxFilesPerClient_);
    if (limits.cutShort) serverMetrics()->countOfferCutShort();
    if (limits.damaged) serverMetrics()->countOfferDamaged();
    if (limits.refused) serverMetrics()->countRecordsRefused(limits.refused);
    return read;
  }
  FileList list;
  const bool read = list.fromNetwork(body);
  list.deleteAll();
  return read;
}

bool ClientConnection::searchFiles(i4_file& body) {
  Packet* page = nullptr;
  {
    // Timed up to the page made: the search counts before its answer can arrive, so a
    // client that read the answer finds it in the metrics.
    const ServerMetrics::SearchTimer timed(serverMetrics());
    if (!searchState_.readFromBytes(body)) return false;
    page = resultsPage();
  }
  queuePacket(page);
  return true;
}

void ClientConnection::sendResultsPage() { queuePacket(resultsPage()); }

Packet* ClientConnection::resultsPage() {
  FoundFiles results;
  Packet* page = nullptr;
  FileIndex* index = fileIndex();
  if (index) {
    // The records belong to the index: they are written out before its lock goes.
    i4_read_lock guard(index->indexLock());
    index->search(searchState_, results, serverSettings()->maxSearchResults_, id_);
    page = makeFoundFilesMessage(kOpSearchResults, results);
  } else {
    searchState_.setResume(-1, 0);
    page = makeFoundFilesMessage(kOpSearchResults, results);
  }
  write_8(page->body(), searchState_.resumeBucket() >= 0 ? 1 : 0);
  page->finish();
  return page;
}

void ClientConnection::getSources(i4_file& body) {
  uint8_t hash[16] = {};
  body.read(hash, sizeof hash);  // a short hash is padded with zeros
  FileIndex* index = fileIndex();
  if (!index) return;
  Packet* sources = nullptr;
  {
    i4_read_lock guard(index->indexLock());
    const FileEntry* entry = index->find(hash);
    if (!entry || entry->sourceCount() <= 0) return;
    const int32_t n = entry->sourceCount() < kMaxSources ? entry->sourceCount() : kMaxSources;
    sources = new Packet(1 + 16 + 1 + 6 * n);
    write_8(sources->body(), kOpSources);
    sources->body().write(hash, sizeof hash);
    write_8(sources->body(), static_cast<uint8_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      const Source& source = entry->source(i);
      write_32(sources->body(), source.clientId);
      write_16(sources->body(), source.port);
    }
  }
  queuePacket(sources);
}

void ClientConnection::searchUsers(i4_file& body) {
  if (searchState_.readFromBytes(body)) {
    FileList results;
    Packet* found = nullptr;
    {
      ClientTable* table = clientTable();
      i4_lock guard(table->clientListLock());
      table->collectMatching(searchState_, results, serverSettings()->maxSearchResults_);
      found = makeRecordListMessage(kOpUserSearchResults, results);
    }
    results.clear();
    queuePacket(found);
  }
  searchState_.setResume(-1, 0);
}

void ClientConnection::queryUser(i4_file& body) {
  uint8_t hash[16];
  readAll(body, hash, sizeof hash);
  Packet* answer = nullptr;
  {
    // The found record is written out while its client cannot leave the table.
    ClientTable* table = clientTable();
    i4_lock guard(table->clientListLock());
    Meta* user = table->findByHash(hash);
    answer = new Packet(2 + (user ? user->byteSize() : 0));
    write_8(answer->body(), kOpUserInfo);
    write_8(answer->body(), user ? 1 : 0);
    if (user) user->toNetwork(answer->body());
    answer->finish();
  }
  queuePacket(answer);
}

void ClientConnection::requestCallback(i4_file& body) {
  const uint32_t targetId = read_32(body);
  {
    // The target is sent to while it cannot leave the table.
    ClientTable* table = clientTable();
    i4_lock guard(table->clientListLock());
    ClientConnection* target = table->findById(targetId);
    if (target && id_ > kMaxLowId) {
      target->queuePacket(makeCallbackRequested(id_, static_cast<uint16_t>(port_)));
      return;
    }
  }
  queuePacket(makeCallbackFailed(targetId));
}

// ---- rooms ----

void ClientConnection::listRooms() { queuePacket(roomList()->makeRoomList()); }

void ClientConnection::roomText(i4_file& body) {
  i4_string text(body);
  if (room_) room_->say(id_, text.c_str() ? text.c_str() : "");
}

void ClientConnection::joinRoom(i4_file& body) {
  const uint16_t roomId = read_16(body);
  if (room_) {
    room_->leave(this);
    room_ = nullptr;
  }
  room_ = roomList()->findRoom(roomId);
  if (room_) room_->join(this);
}
