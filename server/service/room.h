// Room: one chat room named in the settings. Members are client connections (not
// owned); memberRecords refers to their own records, in joining order. The room lock
// (lock()) is held for every change of the members and while messages are built and
// queued to them, so a member cannot leave (it leaves the room when it is taken apart)
// while another handler sends to it. Rooms live until the end of the process.
#pragma once
#include <atomic>
#include <cstdint>

#include "i4min/string/string.h"
#include "server/core/ptr_list.h"
#include "server/records/file_list.h"

class ClientConnection;

class Room {
 public:
  Room(const char* name, uint32_t roomId);

  // Adds client (once): the others get 0x3B with its record, the client gets 0x3D with
  // the records of those who were there before it.
  void join(ClientConnection* client);
  // Takes client out: the remaining members get 0x3C with its ID.
  void leave(ClientConnection* client);
  // Queues 0x3A (sender ID, text) on every member, the sender included.
  void say(uint32_t senderId, const char* text);

  const i4_string& name() const { return name_; }
  uint32_t roomId() const { return roomId_; }
  uint32_t memberCount() const { return memberCount_.load(); }
  i4_critical_section& lock() I4_RETURN_CAPABILITY(lock_) { return lock_; }
  // Room lock held: the members (items are ClientConnection*).
  PtrList& members() I4_REQUIRES(lock_) { return members_; }
  // Room lock held: the members' records.
  FileList& memberRecords() I4_REQUIRES(lock_) { return memberRecords_; }

  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

 private:
  i4_critical_section lock_;
  PtrList members_ I4_GUARDED_BY(lock_);
  FileList memberRecords_ I4_GUARDED_BY(lock_);
  i4_string name_;
  std::atomic<uint32_t> memberCount_{0};
  uint32_t roomId_;
};
