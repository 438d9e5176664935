// ExClientDoor: the UDP door on the client port plus 4. It answers the short queries of
// clients logged in at other servers (status, file and user search, sources, callback,
// the server's name and description) and, while "public" is on, the announcements and answers of other
// servers. Every answer is one datagram of at most 3072 bytes sent back to the asker; a query yields at most
// one page of results, built straight from the index's records. A port may have several
// such readers (see UDPDoor); each is run by one worker at a time (the pool marks it
// busy), and what they share (the index, the client table, discovery) has its own locks.
#pragma once
#include <cstdint>

#include "i4min/file/buffer_file.h"
#include "server/records/packed_record.h"
#include "server/tasks/udp_door.h"

class i4_file;
class FileEntry;
class Meta;
class SocketPool;

class ExClientDoor : public UDPDoor {
 public:
  static constexpr uint8_t kMarker = 0xE3;
  enum Opcode : uint8_t {
    kStatus = 0x96,
    kStatusAnswer = 0x97,
    kFileSearch = 0x98,
    kSearchResult = 0x99,
    kGetSources = 0x9A,
    kSources = 0x9B,
    kCallback = 0x9C,
    kUserSearch = 0x9D,
    kCallbackFailed = 0x9E,
    kAnnouncement = 0xA0,
    kServerList = 0xA1,
    kDescription = 0xA2,
    kDescriptionAnswer = 0xA3,
  };
  // Results of one search (the keyword index may give one more).
  static constexpr int32_t kMaxResults = 200;
  // The UDP flags of the long status answer: files of 4 GiB and more.
  static constexpr uint32_t kUdpLargeFilesFlag = 0x100;
  // Sources in one answer.
  static constexpr int32_t kMaxSources = 230;

  // Binds the UDP socket on port; the maker hands the door to the pool (joinPool).
  ExClientDoor(SocketPool* pool, int32_t port, int timeout_ms, int readers = 1, bool report = true);
  // A further reader of first's port (see UDPDoor); the maker hands it to the pool.
  ExClientDoor(SocketPool* pool, ExClientDoor& first);
  ~ExClientDoor() override;
  void handleDatagram() override;

 private:
  void status(i4_file& in);
  void fileSearch(i4_file& in);
  void userSearch(i4_file& in);
  void getSources(i4_file& in);
  void callback(i4_file& in);
  void announcement(i4_file& in);
  void serverList(i4_file& in);
  // 0xA2 alone: 0xA3 with the name and description as strings; with a 4-byte
  // challenge: 0xA3, the challenge, a tag count and the two as string tags (Name,
  // Description). Texts are cut so that the answer fits one datagram.
  void description(i4_file& in);
  // One 0x99 answer holding record; a record too large for one datagram is skipped.
  void replyRecord(Meta& record);
  // Sends the record in scratch_ as one search result, unless it is too long.
  void replyScratch();
  // Whether ip is the address the datagram came from.
  bool fromSender(uint32_t ip) const;

  i4_buffer_file scratch_;  // grows; its buffer is freed by the destructor
  NetworkBytes page_;       // a search's answers, gathered while the index is locked
};
