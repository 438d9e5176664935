#include "tools/client/ombrix_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "server/core/frame_codec.h"
#include "server/records/file_list.h"
#include "server/records/meta_tag.h"
#include "tools/client/byte_stream.h"
#include "tools/client/file_size.h"
#include "tools/client/search_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUpgradeText[] = "You have an out of date client";

// Lowest byte first: 0x01020304 gives 04 03 02 01.
std::vector<uint8_t> u32Bytes(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace

OmbrixClient::OmbrixClient(int timeoutMs) : timeoutMs_(timeoutMs) { fillTagTable(); }

OmbrixClient::~OmbrixClient() { close(); }

// Returns false so that callers can report and leave in one statement. Success does not clear
// error_, so it is meaningful only right after a failure.
bool OmbrixClient::fail(const std::string& reason) {
  error_ = reason;
  return false;
}

// Closing first keeps frames and the ID of an earlier connection from leaking into the new one.
bool OmbrixClient::connect(const std::string& host, uint16_t port) {
  close();
  if (!socket_.connect(host, port, timeoutMs_)) return fail(socket_.lastError());
  return true;
}

void OmbrixClient::close() {
  socket_.close();
  listener_.stop();
  kept_.clear();
  id_ = 0;
  largeFiles_ = false;
}

bool OmbrixClient::send(uint8_t opcode, const std::vector<uint8_t>& fields) {
  if (!socket_.sendFrame(opcode, fields, timeoutMs_)) return fail(socket_.lastError());
  return true;
}

// A kept frame is handed out without touching the socket, whatever the timeout. A plain timeout
// leaves error_ unchanged.
ReceiveStatus OmbrixClient::receive(Frame& out, int timeoutMs) {
  if (!kept_.empty()) {
    out = std::move(kept_.front());
    kept_.pop_front();
    return ReceiveStatus::kMessage;
  }
  ReceiveStatus status = socket_.receive(out, timeoutMs);
  if (status == ReceiveStatus::kClosed || status == ReceiveStatus::kError) error_ = socket_.lastError();
  return status;
}

// The deadline is fixed once, so a stream of unrelated messages cannot prolong the wait. It reads
// the socket directly rather than through receive(), which would hand back the very frames this
// loop has just kept. For the same reason a frame already in kept_ is not considered as an answer.
bool OmbrixClient::waitFor(std::initializer_list<uint8_t> opcodes, Frame& out, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ReceiveStatus status = socket_.receive(out, left > 0 ? static_cast<int>(left) : 0);
    if (status == ReceiveStatus::kTimeout)
      return fail("no answer from the server within " + std::to_string(timeoutMs) + " ms");
    if (status != ReceiveStatus::kMessage) return fail(socket_.lastError());
    for (uint8_t opcode : opcodes)
      if (out.opcode == opcode) return true;
    kept_.push_back(std::move(out));
  }
}

// Call it right after sending the request. If the wanted opcode comes first, the room list behind
// it is read here too; left unread, it would be taken for the answer to a later request. If the
// room list comes first, there was no answer, and out holds the room list, so callers must check
// answered before decoding out.
bool OmbrixClient::waitOrBarrier(uint8_t opcode, Frame& out, bool& answered) {
  if (!send(kOpListRooms, {})) return false;
  if (!waitFor({opcode, kOpRoomList}, out, timeoutMs_)) return false;
  answered = out.opcode == opcode;
  if (!answered) return true;
  Frame barrier;
  return waitFor({kOpRoomList}, barrier, timeoutMs_);
}

bool OmbrixClient::login(const LoginOptions& options, LoginResult& result) {
  result = LoginResult{};
  if (!isOpen()) return fail("not connected");
  uint16_t port = options.port;
  if (options.listen) {
    sockaddr_in local;
    std::string reason;
    if (!socket_.localAddress(local)) return fail("cannot tell the local address");
    if (!listener_.start(local, options.port, reason)) return fail(reason);
    port = listener_.port();
  }
  Meta record;
  std::array<uint8_t, 16> hash = options.userHash;
  if (options.randomHash) {
    std::random_device random;
    for (auto& b : hash) b = static_cast<uint8_t>(random());
  }
  record.setHash(hash.data());
  record.setPort(port);
  record.setTagById(kTagName, options.nick.c_str());
  int32_t version = options.version;
  record.setTagById(kTagVersion, &version);
  // We always read 64-bit sizes; compressed frames only when asked.
  int32_t capabilities = static_cast<int32_t>(FrameCodec::kLargeFilesFlag |
                                              (options.compress ? FrameCodec::kCompressionFlag : 0));
  record.setTag(FrameCodec::kCapabilityTagName, &capabilities, kTagKindInt);
  // The server may compress anything after our login, the ID message included.
  if (options.compress) socket_.takeCompressed(true);
  ByteStream body;
  if (!record.toNetwork(body)) return fail("the login record could not be written");
  if (!send(kOpLogin, body.take())) return false;

  Frame frame;
  if (!waitFor({kOpIdAssignment}, frame, timeoutMs_ > kLoginTimeoutMs ? timeoutMs_ : kLoginTimeoutMs))
    return false;
  if (!readU32(frame.body, result.id)) return fail("malformed ID assignment");
  if (frame.body.size() >= 8) {
    std::vector<uint8_t> flags(frame.body.begin() + 4, frame.body.end());
    readU32(flags, result.serverFlags);
  }
  result.compressed = options.compress && (result.serverFlags & FrameCodec::kCompressionFlag) != 0;
  result.largeFiles = (result.serverFlags & FrameCodec::kLargeFilesFlag) != 0;
  socket_.sendCompressed(result.compressed);
  id_ = result.id;
  largeFiles_ = result.largeFiles;
  result.port = port;
  // The welcome texts (or the upgrade text) are queued with the ID, so the answer to a
  // room-list request sent now comes after the last of them. A client refused for its
  // version is dropped at that request instead: the close then ends the texts.
  if (!send(kOpListRooms, {})) return false;
  for (;;) {
    ReceiveStatus status = socket_.receive(frame, timeoutMs_);
    if (status == ReceiveStatus::kTimeout)
      return fail("no answer from the server within " + std::to_string(timeoutMs_) + " ms");
    if (status != ReceiveStatus::kMessage) {
      if (result.rejected) return true;
      return fail(socket_.lastError());
    }
    if (frame.opcode == kOpRoomList) break;
    if (frame.opcode != kOpText) {
      kept_.push_back(std::move(frame));
      continue;
    }
    std::string text;
    if (!readText(frame.body, text)) continue;
    if (text.rfind(kUpgradeText, 0) == 0) result.rejected = true;
    result.texts.push_back(text);
  }
  return true;
}

bool OmbrixClient::publish(Records& records, size_t* leftOut) {
  FileList list;
  size_t skipped = 0;
  for (auto& record : records) {
    if (!largeFiles_ && hasWideSize(*record)) {
      ++skipped;
      continue;
    }
    list.append(record.get());
  }
  if (leftOut) *leftOut = skipped;
  ByteStream body;
  bool written = list.toNetwork(body);
  list.clear();  // the records stay with the caller
  if (!written) return fail("the records could not be written");
  return send(kOpOfferFiles, body.take());
}

// Emptied before decoding, so a reused page does not mix old records with new ones.
bool OmbrixClient::readPage(const Frame& frame, SearchPage& page) {
  page.records.clear();
  page.more = false;
  if (!readSearchResults(frame.body, page.records, page.more)) return fail("malformed search results");
  return true;
}

// A bad expression is caught before anything is sent, leaving the connection as it was.
bool OmbrixClient::search(const std::string& expression, SearchPage& page) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!encodeSearch(expression, bytes, reason)) return fail("bad search: " + reason);
  return searchBytes(bytes, page);
}

// Waits without a barrier, so a server that stays silent costs the full timeout.
bool OmbrixClient::searchBytes(const std::vector<uint8_t>& expression, SearchPage& page) {
  if (!send(kOpSearchFiles, expression)) return false;
  Frame frame;
  return waitFor({kOpSearchResults}, frame, timeoutMs_) && readPage(frame, page);
}

// When the server has no further page, the result is true with answered false, and page keeps its
// old content.
bool OmbrixClient::moreResults(SearchPage& page, bool& answered) {
  answered = false;
  if (!send(kOpMoreResults, {})) return false;
  Frame frame;
  if (!waitOrBarrier(kOpSearchResults, frame, answered)) return false;
  return !answered || readPage(frame, page);
}

// hash must point to 16 bytes. out is written only when an answer came.
bool OmbrixClient::getSources(const uint8_t* hash, SourceList& out, bool& found) {
  found = false;
  if (!send(kOpGetSources, std::vector<uint8_t>(hash, hash + 16))) return false;
  Frame frame;
  if (!waitOrBarrier(kOpSources, frame, found)) return false;
  if (found && !readSources(frame.body, out)) return fail("malformed sources");
  return true;
}

bool OmbrixClient::listRooms(std::vector<RoomInfo>& rooms) {
  if (!send(kOpListRooms, {})) return false;
  Frame frame;
  if (!waitFor({kOpRoomList}, frame, timeoutMs_)) return false;
  if (!readRooms(frame.body, rooms)) return fail("malformed room list");
  return true;
}

ReceiveStatus OmbrixClient::ping() {
  if (!send(kOpListRooms, {})) return ReceiveStatus::kClosed;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    Frame frame;
    const ReceiveStatus status = socket_.receive(frame, left > 0 ? static_cast<int>(left) : 0);
    if (status != ReceiveStatus::kMessage)
      return status == ReceiveStatus::kTimeout ? status : ReceiveStatus::kClosed;
    if (frame.opcode == kOpRoomList) return ReceiveStatus::kMessage;
  }
}

// The room ID goes out low byte first: 0x0102 is sent as 02 01. members is emptied even when the
// join fails to find a room, but not when the wait itself fails.
bool OmbrixClient::joinRoom(uint16_t roomId, Records& members, bool& joined) {
  joined = false;
  if (!send(kOpJoinRoom, {static_cast<uint8_t>(roomId), static_cast<uint8_t>(roomId >> 8)})) return false;
  Frame frame;
  if (!waitOrBarrier(kOpRoomMembers, frame, joined)) return false;
  members.clear();
  if (joined && !readRecordList(frame.body, members)) return fail("malformed member list");
  return true;
}

// The text follows a two-byte length, low byte first: 300 characters give 2C 01. The limit keeps
// the length within those two bytes.
bool OmbrixClient::say(const std::string& text) {
  if (text.size() >= 65535) return fail("text too long");
  std::vector<uint8_t> fields(2 + text.size());
  fields[0] = static_cast<uint8_t>(text.size());
  fields[1] = static_cast<uint8_t>(text.size() >> 8);
  std::copy(text.begin(), text.end(), fields.begin() + 2);
  return send(kOpRoomText, fields);
}

// Two messages answer this one request, and the list is expected first. An identity arriving ahead
// of it would go to kept_, where the second wait does not look.
bool OmbrixClient::serverList(std::vector<Endpoint>& servers, Meta& identity) {
  if (!send(kOpGetServerList, {})) return false;
  Frame frame;
  if (!waitFor({kOpServerList}, frame, timeoutMs_)) return false;
  if (!readServerList(frame.body, servers)) return fail("malformed server list");
  if (!waitFor({kOpServerIdentity}, frame, timeoutMs_)) return false;
  if (!readRecord(frame.body, identity)) return fail("malformed server identity");
  return true;
}

// Needs no barrier, as an unknown user is told by the answer's body, which sets found. userHash
// must point to 16 bytes.
bool OmbrixClient::queryUser(const uint8_t* userHash, bool& found, Meta& record) {
  if (!send(kOpQueryUser, std::vector<uint8_t>(userHash, userHash + 16))) return false;
  Frame frame;
  if (!waitFor({kOpUserInfo}, frame, timeoutMs_)) return false;
  if (!readUserInfo(frame.body, found, record)) return fail("malformed user info");
  return true;
}

// users is replaced only once the answer or the barrier is in; a bad expression or a timeout
// leaves it untouched.
bool OmbrixClient::searchUsers(const std::string& expression, Records& users, bool& answered) {
  answered = false;
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!encodeSearch(expression, bytes, reason)) return fail("bad search: " + reason);
  if (!send(kOpSearchUsers, bytes)) return false;
  Frame frame;
  if (!waitOrBarrier(kOpUserSearchResults, frame, answered)) return false;
  users.clear();
  if (answered && !readRecordList(frame.body, users)) return fail("malformed user list");
  return true;
}

// Here an answer means failure, so the barrier's answered flag serves directly as refused.
bool OmbrixClient::callback(uint32_t targetId, bool& refused) {
  refused = false;
  if (!send(kOpCallbackRequest, u32Bytes(targetId))) return false;
  Frame frame;
  return waitOrBarrier(kOpCallbackFailed, frame, refused);
}

// Closes whether or not the request could be sent; the result tells only if it was.
bool OmbrixClient::disconnect() {
  bool sent = isOpen() && send(kOpDisconnect, {});
  close();
  return sent;
}
