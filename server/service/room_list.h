// RoomList: the chat rooms of the server, in creation order, made at start-up from the
// settings and only read afterwards (so readers need no lock). Owns its rooms. One per
// process: roomList().
#pragma once
#include <cstdint>

#include "server/core/ptr_list.h"

class Packet;
class Room;

class RoomList {
 public:
  // The room list answer names at most this many rooms (its count is one byte).
  static constexpr int kMaxListed = 255;

  RoomList() = default;
  ~RoomList();

  // Start-up only: a new room with ID (rooms already made) + 2.
  Room* addRoom(const char* name);
  // The first room whose ID is roomId, or null.
  Room* findRoom(uint32_t roomId);
  uint32_t roomCount() const { return roomCount_; }
  // 0x39: count byte, then name, member count and ID of each room listed.
  Packet* makeRoomList();
  // Start-up and tests only: destroys every room.
  void clear();

  RoomList(const RoomList&) = delete;
  RoomList& operator=(const RoomList&) = delete;

 private:
  PtrList rooms_;  // of Room*, owned
  uint32_t roomCount_ = 0;
};

// The process-wide room list.
RoomList* roomList();
