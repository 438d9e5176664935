// UDPDoor: a UDP socket bound to every address whose doTask reads every waiting datagram
// and hands each to handleDatagram with the sender in fromAddress() and the local
// address it was sent to in localAddress(). inStream spans exactly the datagram
// received; a reply is written into outStream (3072 bytes, writes beyond are cut off)
// and sent with reply(), from the address the datagram was sent to (a peer on a host
// of several addresses takes answers only from the one it asked). Run by one worker at
// a time.
#pragma once
#include <cstdint>

#include "i4min/file/buffer_file.h"
#include "server/tasks/connection.h"
#include "server/tasks/reply_budget.h"

class i4_ip_address;

class UDPDoor : public Connection {
 public:
  static constexpr uint32_t kBufferSize = 3072;

  // Binds a UDP socket to port; on failure prints "ERROR: couldn't create UDPDoor\n"
  // and the door has no socket. The maker then calls joinPool(): the pool thread may
  // run a member at once, and a derived door is complete only after its constructor.
  UDPDoor(SocketPool* pool, int32_t port, int timeout_ms);
  ~UDPDoor() override;
  void doTask(SocketPool* pool) override;
  uint32_t interests() override;
  // Handles the datagram in inStream(); may write outStream() and call reply().
  virtual void handleDatagram() = 0;

  // Hands the door to the pool; false (and nothing done) when it has no socket.
  bool joinPool();
  // Sends the first length bytes of the reply buffer to fromAddress() from
  // localAddress(), unless that address has had its udpReplyBudget of answers this
  // second (then -1, nothing sent).
  int reply(uint32_t length);
  // Takes length bytes from ip's udpReplyBudget for an answer sent another way; false
  // (said once an address) when they do not fit and the answer must not be sent. The
  // answers to one datagram past kFreeAnswerRatio times its size also take from ip's
  // udpLargeAnswerBudget, and every answer from udpTotalBudget, for all addresses.
  bool spendBudget(uint32_t ip, uint32_t length);
  static constexpr uint32_t kFreeAnswerRatio = 4;
  i4_buffer_file& inStream() { return inStream_; }
  i4_buffer_file& outStream() { return outStream_; }
  // The sender of the datagram being handled; null outside handleDatagram.
  i4_ip_address* fromAddress() const { return fromAddress_; }
  // Bytes of the datagram being handled.
  uint32_t datagramLength() const { return datagramLength_; }
  // The local address the datagram being handled was sent to (0 when not known).
  uint32_t localAddress() const { return localIp_; }

 protected:
  i4_ip_address* fromAddress_ = nullptr;  // owned
  uint8_t* inBuffer_ = nullptr;           // owned, kBufferSize bytes
  uint8_t* outBuffer_ = nullptr;          // owned, kBufferSize bytes
  i4_buffer_file inStream_;
  i4_buffer_file outStream_;
  uint32_t datagramLength_ = 0;
  uint32_t localIp_ = 0;
  ReplyBudget budget_;
  ReplyBudget largeBudget_;     // answers past kFreeAnswerRatio times their query
  ReplyBudget totalBudget_;     // every answer, under the one key 0
  uint64_t answeredBytes_ = 0;  // to the datagram being handled
};
