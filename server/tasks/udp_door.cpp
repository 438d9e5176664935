/*
 * Receives datagrams in batches, hands each to the virtual handleDatagram() and gathers the
 * answers in an outbox that is sent after each batch. handleOne() sets up the sender, length and
 * streams; the handler queues answers; settle() takes their budgets and cancels those that do not
 * fit; flush() sends the rest. unsettled_ ties these together: outbox slots below it are already
 * weighed, so settling must come before flushing. Buffers and budgets are made only once a socket
 * is held, and a door without one stays idle.
 */
#include "server/tasks/udp_door.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/tasks/socket_pool.h"

UDPDoor::UDPDoor(SocketPool* pool, int32_t port, int timeout_ms, int readers, bool report)
    : Connection(nullptr, pool), inStream_(nullptr, 0, 0), outStream_(nullptr, 0, 0) {
  // Cleared first, so that an errno found after a failed bind belongs to this attempt; if it is
  // still 0, the general text is printed instead.
  errno = 0;
  const uint32_t address = serverSettings() != nullptr ? serverSettings()->listenIP_ : 0;
  // Several readers share the port on every address; one bound to a single address
  // (listenIP) reads it alone.
  if (readers > 1 && address == 0) {
    group_ = std::make_unique<i4_datagram_group>();
    // The first socket becomes this door's own; the others wait in group_ until the second
    // constructor takes them.
    if (group_->bind(static_cast<uint16_t>(port), readers)) socket_ = group_->take();
  } else {
    socket_ = i4_get_network()->listen(static_cast<uint16_t>(port), timeout_ms, 0, nullptr, address);
  }
  if (socket_ == nullptr) {
    if (!report) return;
    const char* why = errno != 0 ? std::strerror(errno) : "the system refused it";
    currentChannel()->printMessage("ERROR: couldn't create UDPDoor\n");
    currentChannel()->printLine("cannot listen on UDP port %d: %s", static_cast<int>(port), why);
    if (serverSettings() != nullptr && !serverSettings()->console_ && !LogChannel::toStandardError())
      std::fprintf(stderr, "ombrix: cannot listen on UDP port %d: %s\n", static_cast<int>(port), why);
    return;
  }
  // doTask() receives until a batch comes back short, so an empty socket must not hold the worker
  // that runs it.
  socket_->set_blocking(false);
  socket_->report_local_address();
  budgets_ = std::make_shared<UdpAnswerBudget>();
  makeBuffers();
}

UDPDoor::UDPDoor(SocketPool* pool, UDPDoor& first)
    : Connection(nullptr, pool), inStream_(nullptr, 0, 0), outStream_(nullptr, 0, 0) {
  // Without a group (one reader, or a door bound to a single address) there is no socket to hand
  // on, and this door stays idle.
  if (first.group_ == nullptr) return;
  socket_ = first.group_->take();
  if (socket_ == nullptr) return;
  budgets_ = first.budgets_;
  makeBuffers();
}

void UDPDoor::sizeReceiveBuffer() {
  // Room for the answers of a whole discovery pass (one datagram from each known server,
  // each taking about kDatagramTruesize of the buffer) as well as the queries between.
  const ServerSettings* settings = serverSettings();
  const uint64_t servers = settings != nullptr && settings->maxKnownServers_ > 0
                               ? static_cast<uint64_t>(settings->maxKnownServers_)
                               : 1000;
  // The product is taken in 64 bits so it cannot wrap before the cap. 1000 servers ask for 1000 *
  // 2304 = 2304000 bytes; the cap of 64 MiB (67108864) is reached from 29128 servers on.
  const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(servers * kDatagramTruesize, 64u << 20));
  const uint32_t granted = socket_->set_receive_buffer(wanted);
  if (granted != 0 && granted < wanted)
    currentChannel()->printVerbose(
        "UDP receive buffer %u bytes of the %u wanted (net.core.rmem_max caps it)\n", granted, wanted);
}

void UDPDoor::makeBuffers() {
  sizeReceiveBuffer();
  inbox_ = std::make_unique<i4_datagram_inbox>(kBatchSize, kBufferSize);
  outbox_ = std::make_unique<i4_datagram_outbox>(kOutboxAnswers, kOutboxBytes);
  outBuffer_ = static_cast<uint8_t*>(malloc4(kBufferSize));
  outStream_.init(outBuffer_, kBufferSize, 0);
}

int UDPDoor::moreReaders() const { return group_ != nullptr ? group_->count() : 0; }

UDPDoor::~UDPDoor() { free4(outBuffer_); }

// Only this door's pointer changes; readers made from it earlier keep sharing the former budgets.
void UDPDoor::renewBudgets() { budgets_ = std::make_shared<UdpAnswerBudget>(); }

bool UDPDoor::joinPool() {
  if (socket_ == nullptr || socketPool_ == nullptr) return false;
  socketPool_->add(this);
  return true;
}

uint32_t UDPDoor::interests() { return I4_READABLE; }

void UDPDoor::doTask(SocketPool*) {
  if (socket_ == nullptr) return;
  // At most 8 * 32 = 256 datagrams are handled in one call, so a busy port still gives its worker
  // back to other members.
  for (int batch = 0; batch < kBatchesPerTask; ++batch) {
    const int got = inbox_->receive(*socket_);
    if (got <= 0) break;
    int counted = 0;
    // Empty datagrams are neither counted nor handled, but they stay in got, which must show how
    // full the batch was for the check that ends the loop.
    for (int i = 0; i < got; ++i) counted += inbox_->length(i) > 0 ? 1 : 0;
    serverMetrics()->countUdpIn(static_cast<uint64_t>(counted));
    for (int i = 0; i < got; ++i)
      if (inbox_->length(i) > 0) handleOne(i);
    flush();
    if (got < inbox_->capacity()) break;  // nothing more was waiting
  }
}

void UDPDoor::handleOne(int i) {
  senderAddress_ = inbox_->sender(i);
  sender_.set_ip(senderAddress_.sin_addr.s_addr);
  sender_.set_port(ntohs(senderAddress_.sin_port));
  fromAddress_ = &sender_;
  localIp_ = inbox_->local(i);
  datagramLength_ = inbox_->length(i);
  // The handler sees exactly this datagram, never bytes left from an earlier one.
  answeredBytes_ = 0;
  // Slots below this one belong to earlier datagrams and were weighed against their own senders;
  // settle() starts here.
  unsettled_ = outbox_->count();
  inStream_.init(inbox_->data(i), datagramLength_, 0);
  outStream_.init(outBuffer_, kBufferSize, 0);
  try {
    handleDatagram();
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in UDPDoor\n");
  } catch (const std::bad_alloc&) {
    // Out of memory for one datagram's answer: that datagram goes unanswered.
    currentChannel()->printVerbose("*** Exception in UDPDoor\n");
  }
  // Runs after an exception too, so answers queued before it are still weighed. It must come
  // before the next datagram replaces sender_ and datagramLength_.
  settle();
  fromAddress_ = nullptr;
}

uint8_t* UDPDoor::answerSpace() {
  uint8_t* space = outbox_->space(kBufferSize);
  if (space != nullptr) return space;
  // Full: what this datagram has queued so far is weighed, and everything leaves.
  settle();
  flush();
  return outbox_->space(kBufferSize);
}

void UDPDoor::queueAnswer(uint32_t length) {
  if (fromAddress_ == nullptr) return;
  if (length > kBufferSize) length = kBufferSize;
  outbox_->add(length, senderAddress_, localIp_);
}

// With unsettled_ at 5 and 8 answers queued, n is 3 and kept[0] speaks for slot 5. spend() also
// moves answeredBytes_ on, so a second settle for the same datagram continues from the first one's
// sum. The last answer's verdict is what reply() needs, having just queued it.
bool UDPDoor::settle() {
  const int count = outbox_->count();
  if (unsettled_ >= count) return true;
  const int n = count - unsettled_;
  uint32_t lengths[kOutboxAnswers];
  bool kept[kOutboxAnswers];
  for (int i = 0; i < n; ++i) lengths[i] = outbox_->length(unsettled_ + i);
  budgets_->spend(sender_.ip(), datagramLength_, answeredBytes_, lengths, n, kept);
  for (int i = 0; i < n; ++i)
    if (!kept[i]) outbox_->cancel(unsettled_ + i);
  unsettled_ = count;
  return kept[n - 1];
}

void UDPDoor::flush() {
  if (outbox_->empty()) return;
  const int sent = outbox_->flush(*socket_);
  serverMetrics()->countUdpSent(static_cast<uint64_t>(sent > 0 ? sent : 0));
  unsettled_ = 0;
}

// The answer is copied because outBuffer_ is used again for the next reply, while the outbox keeps
// its bytes until flush(). Settling at once lets the caller learn whether this answer was held
// back.
int UDPDoor::reply(uint32_t length) {
  if (socket_ == nullptr || fromAddress_ == nullptr) return -1;
  if (length > kBufferSize) length = kBufferSize;
  uint8_t* space = answerSpace();
  if (space == nullptr) return -1;
  std::memcpy(space, outBuffer_, length);
  queueAnswer(length);
  return settle() ? static_cast<int>(length) : -1;
}

// Uses the current datagram's length and answeredBytes_, so an answer sent another way adds to the
// same sum as the queued ones.
bool UDPDoor::spendBudget(uint32_t ip, uint32_t length) {
  if (budgets_ == nullptr) return false;
  bool kept = false;
  budgets_->spend(ip, datagramLength_, answeredBytes_, &length, 1, &kept);
  return kept;
}
