/*
 * Rooms stay in creation order, and both lookups and the list answer walk them from the oldest.
 * roomCount_ numbers new rooms and bounds the answer, so it must change together with rooms_.
 */
#include "server/service/room_list.h"

#include "i4min/file/file.h"
#include "server/service/client_messages.h"
#include "server/service/room.h"
#include "server/tasks/packet.h"

RoomList::~RoomList() { clear(); }

Room* RoomList::addRoom(const char* name) {
  // The first room gets ID 2, the third ID 4.
  Room* room = new Room(name, roomCount_ + 2);
  rooms_.append(room);
  ++roomCount_;
  return room;
}

Room* RoomList::findRoom(uint32_t roomId) {
  for (PtrList::Node* n = rooms_.head(); n->item; n = n->next) {
    Room* room = static_cast<Room*>(n->item);
    if (room->roomId() == roomId) return room;
  }
  return nullptr;
}

Packet* RoomList::makeRoomList() {
  const uint32_t listed = roomCount_ < static_cast<uint32_t>(kMaxListed) ? roomCount_ : kMaxListed;
  // Two bytes for opcode and count, then 6 plus the name length per room: rooms named Main and
  // Help need 2 + 10 + 10 = 22.
  uint32_t size = 2;
  uint32_t counted = 0;
  for (PtrList::Node* n = rooms_.head(); n->item && counted < listed; n = n->next, ++counted)
    size += static_cast<Room*>(n->item)->name().length() + 6;
  Packet* packet = new Packet(size);
  write_8(packet->body(), kOpRoomList);
  write_8(packet->body(), static_cast<uint8_t>(listed));
  uint32_t written = 0;
  for (PtrList::Node* n = rooms_.head(); n->item && written < listed; n = n->next, ++written) {
    Room* room = static_cast<Room*>(n->item);
    writeWireText(packet->body(), room->name().c_str());
    // Read without the room lock, so the number may be outdated by the time it is sent.
    write_16(packet->body(), static_cast<uint16_t>(room->memberCount()));
    write_16(packet->body(), static_cast<uint16_t>(room->roomId()));
  }
  packet->finish();
  return packet;
}

void RoomList::clear() {
  for (PtrList::Node* n = rooms_.head(); n->item; n = n->next) delete static_cast<Room*>(n->item);
  rooms_.clear();
  roomCount_ = 0;
}

RoomList* roomList() {
  static RoomList rooms;
  return &rooms;
}
