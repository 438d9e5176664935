/*
 * Keeps a room's members, their records and the count in step, and fans messages out. Joining,
 * leaving and speaking each build one packet for the room, and clones of it are queued under the
 * room lock.
 */
#include "server/service/room.h"

#include "i4min/file/file.h"
#include "server/service/client_connection.h"
#include "server/service/client_messages.h"
#include "server/tasks/packet.h"

Room::Room(const char* name, uint32_t roomId) : name_(name), roomId_(roomId) {}

namespace {

// Room lock held: a copy of packet for every member but except (none: all); then
// packet is destroyed.
void queueOnMembers(PtrList& members, Packet* packet, ClientConnection* except) {
  for (PtrList::Node* n = members.head(); n->item; n = n->next) {
    ClientConnection* member = static_cast<ClientConnection*>(n->item);
    if (member != except) member->queuePacket(packet->clone());
  }
  // Only clones were queued, so the original is freed here even when the room is empty.
  delete packet;
}

}  // namespace

void Room::join(ClientConnection* client) {
  i4_lock guard(lock_);
  if (members_.contains(client)) return;
  members_.append(client);
  ++memberCount_;
  queueOnMembers(members_, makeRecordMessage(kOpMemberJoined, client->record()), client);
  // Built before the client's own record is appended, so a third member receives two records.
  client->queuePacket(makeRecordListMessage(kOpRoomMembers, memberRecords_));
  memberRecords_.append(&client->record());
}

void Room::leave(ClientConnection* client) {
  i4_lock guard(lock_);
  // A non-member stops here, which keeps the unsigned count from wrapping below zero.
  if (!members_.remove(client)) return;
  memberRecords_.records().remove(&client->record());
  --memberCount_;
  Packet* left = new Packet(5);
  write_8(left->body(), kOpMemberLeft);
  write_32(left->body(), client->id());
  queueOnMembers(members_, left, nullptr);
}

void Room::say(uint32_t senderId, const char* text) {
  uint32_t length = i4_strlen(text);
  // Cut before the packet is sized: 5 characters give 1 + 4 + 2 + 5 = 12 bytes.
  if (length > kMaxWireText) length = kMaxWireText;
  Packet* message = new Packet(1 + 4 + 2 + length);
  write_8(message->body(), kOpRoomMessage);
  write_32(message->body(), senderId);
  writeWireText(message->body(), text);
  message->finish();
  i4_lock guard(lock_);
  queueOnMembers(members_, message, nullptr);
}
