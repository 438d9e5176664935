// UDPDoor: one reader of a UDP socket bound to every address. Its doTask reads the
// waiting datagrams a batch at a time (recvmmsg) and hands each to handleDatagram with
// the sender in fromAddress() and the local address it was sent to in localAddress().
// inStream spans exactly the datagram received; a reply is written into outStream
// (3072 bytes, writes beyond are cut off) and queued with reply(), or a handler writes
// answers straight into answerSpace() and queues them with queueAnswer(). Answers leave
// from the address the datagram was sent to (a peer on a host of several addresses takes
// answers only from the one it asked), together (sendmmsg) once the batch is handled.
// A port may have several readers (an i4_datagram_group: one socket each, all of one
// sender's datagrams reaching the same one, in order), each its own pool member with its
// own buffers, all sharing one UdpAnswerBudget; each reader is run by one worker at a time.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "i4min/file/buffer_file.h"
#include "i4min/network/address.h"
#include "i4min/network/datagram_group.h"
#include "i4min/network/datagram_inbox.h"
#include "i4min/network/datagram_outbox.h"
#include "server/tasks/connection.h"
#include "server/tasks/udp_answer_budget.h"

class UDPDoor : public Connection {
 public:
  static constexpr uint32_t kBufferSize = 3072;
  static constexpr uint32_t kFreeAnswerRatio = UdpAnswerBudget::kFreeAnswerRatio;
  // Datagrams one receive reads, and batches one doTask handles before others run.
  static constexpr int kBatchSize = 32;
  static constexpr int kBatchesPerTask = 8;
  // Answers, and bytes of them, gathered before they are sent.
  static constexpr int kOutboxAnswers = 256;
  static constexpr uint32_t kOutboxBytes = 256 * 1024;

  // Binds a UDP socket to port, and room for readers - 1 more readers of it; on failure
  // prints "ERROR: couldn't create UDPDoor\n" and the door has no socket. The maker then
  // calls joinPool(): the pool thread may run a member at once, and a derived door is
  // complete only after its constructor.
  // report: a port that cannot be bound is said on the console (a retry keeps quiet).
  UDPDoor(SocketPool* pool, int32_t port, int timeout_ms, int readers = 1, bool report = true);
  // A further reader of first's port, sharing its budgets; it has no socket when first
  // has no more room (see moreReaders).
  UDPDoor(SocketPool* pool, UDPDoor& first);
  // Readers first's port still has room for.
  int moreReaders() const;
  ~UDPDoor() override;
  void doTask(SocketPool* pool) override;
  uint32_t interests() override;
  // Handles the datagram in inStream(); may write outStream() and call reply().
  virtual void handleDatagram() = 0;

  // Hands the door to the pool; false (and nothing done) when it has no socket.
  bool joinPool();
  // It has its socket (the port was bound).
  bool listening() const { return socket_ != nullptr; }
  // Queues the first length bytes of the reply buffer for fromAddress() from
  // localAddress(): length, or -1 (nothing sent) when that address has had its
  // udpReplyBudget of answers this second (or another budget holds it back).
  int reply(uint32_t length);
  // Room for one answer of up to kBufferSize bytes to the datagram being handled,
  // written there and then queued with queueAnswer (nothing else between the two).
  uint8_t* answerSpace();
  // Queues the length bytes written at answerSpace() for fromAddress(); its budget is
  // taken with the others of the same datagram before any leaves.
  void queueAnswer(uint32_t length);
  // Takes length bytes from ip's udpReplyBudget for an answer sent another way; false
  // (said once an address) when they do not fit and the answer must not be sent. The
  // answers to one datagram past kFreeAnswerRatio times its size also take from ip's
  // udpLargeAnswerBudget, and every answer from udpTotalBudget, for all addresses.
  bool spendBudget(uint32_t ip, uint32_t length);
  i4_buffer_file& inStream() { return inStream_; }
  i4_buffer_file& outStream() { return outStream_; }
  // The sender of the datagram being handled; null outside handleDatagram.
  i4_ip_address* fromAddress() const { return fromAddress_; }
  // Bytes of the datagram being handled.
  uint32_t datagramLength() const { return datagramLength_; }
  // The local address the datagram being handled was sent to (0 when not known).
  uint32_t localAddress() const { return localIp_; }

 protected:
  i4_ip_address* fromAddress_ = nullptr;  // &sender_ while a datagram is handled
  uint8_t* outBuffer_ = nullptr;          // owned, kBufferSize bytes
  i4_buffer_file inStream_;
  i4_buffer_file outStream_;
  uint32_t datagramLength_ = 0;
  uint32_t localIp_ = 0;
  uint64_t answeredBytes_ = 0;  // to the datagram being handled

 protected:
  // Budgets as new, their counts forgotten (a test or a fuzz target makes every input
  // start alike). Only for a door whose readers are not running.
  void renewBudgets();

 private:
  // Allocates the buffers of a reader with a socket.
  void makeBuffers();
  // Asks for a receive buffer that holds the answers of a discovery pass.
  void sizeReceiveBuffer();
  // What one datagram of a full server list takes of a receive buffer, overhead included.
  static constexpr uint32_t kDatagramTruesize = 2304;
  // Hands datagram i of the inbox to handleDatagram.
  void handleOne(int i);
  // Takes the budgets of the answers queued for the datagram being handled and not yet
  // weighed; drops those that do not fit. Gives whether the last one fits.
  bool settle();
  // Sends what the outbox holds.
  void flush();

  std::unique_ptr<i4_datagram_group> group_;  // the first reader's: the others' sockets
  std::shared_ptr<UdpAnswerBudget> budgets_;
  std::unique_ptr<i4_datagram_inbox> inbox_;
  std::unique_ptr<i4_datagram_outbox> outbox_;
  i4_ip_address sender_;
  sockaddr_in senderAddress_{};
  int unsettled_ = 0;  // first outbox slot whose budget is not taken yet
};
