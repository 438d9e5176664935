#include "server/tasks/udp_door.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "i4min/error/error.h"
#include "i4min/memory/malloc4.h"
#include "i4min/network/address.h"
#include "i4min/network/network.h"
#include "i4min/network/socket.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_metrics.h"
#include "server/core/server_settings.h"
#include "server/tasks/socket_pool.h"

UDPDoor::UDPDoor(SocketPool* pool, int32_t port, int timeout_ms)
    : Connection(nullptr, pool), inStream_(nullptr, 0, 0), outStream_(nullptr, 0, 0) {
  errno = 0;
  socket_ = i4_get_network()->listen(static_cast<uint16_t>(port), timeout_ms, 0, nullptr,
                                     serverSettings() != nullptr ? serverSettings()->listenIP_ : 0);
  if (socket_ == nullptr) {
    const char* why = errno != 0 ? std::strerror(errno) : "the system refused it";
    currentChannel()->printMessage("ERROR: couldn't create UDPDoor\n");
    currentChannel()->printLine("cannot listen on UDP port %d: %s", static_cast<int>(port), why);
    if (serverSettings() != nullptr && !serverSettings()->console_ && !LogChannel::toStandardError())
      std::fprintf(stderr, "ombrix: cannot listen on UDP port %d: %s\n", static_cast<int>(port), why);
    return;
  }
  socket_->set_blocking(false);
  socket_->report_local_address();
  inBuffer_ = static_cast<uint8_t*>(malloc4(kBufferSize));
  outBuffer_ = static_cast<uint8_t*>(malloc4(kBufferSize));
  inStream_.init(inBuffer_, 0, 0);
  outStream_.init(outBuffer_, kBufferSize, 0);
}

UDPDoor::~UDPDoor() {
  delete fromAddress_;
  free4(inBuffer_);
  free4(outBuffer_);
}

bool UDPDoor::joinPool() {
  if (socket_ == nullptr || socketPool_ == nullptr) return false;
  socketPool_->add(this);
  return true;
}

uint32_t UDPDoor::interests() { return I4_READABLE; }

void UDPDoor::doTask(SocketPool*) {
  try {
    while (socket_ != nullptr) {
      i4_ip_address* from = nullptr;
      int got = socket_->receive_datagram(inBuffer_, kBufferSize, &from, &localIp_);
      if (got <= 0) {
        delete from;
        break;
      }
      serverMetrics()->countUdpIn();
      fromAddress_ = from;
      datagramLength_ = static_cast<uint32_t>(got);
      // The handler sees exactly this datagram, never bytes left from an earlier one.
      answeredBytes_ = 0;
      inStream_.init(inBuffer_, datagramLength_, 0);
      outStream_.init(outBuffer_, kBufferSize, 0);
      handleDatagram();
      delete fromAddress_;
      fromAddress_ = nullptr;
    }
  } catch (i4_err&) {
    delete fromAddress_;
    fromAddress_ = nullptr;
    currentChannel()->printVerbose("*** Exception in UDPDoor\n");
  } catch (const std::bad_alloc&) {
    // Out of memory for one datagram's answer: that datagram goes unanswered.
    delete fromAddress_;
    fromAddress_ = nullptr;
    currentChannel()->printVerbose("*** Exception in UDPDoor\n");
  }
}

int UDPDoor::reply(uint32_t length) {
  if (socket_ == nullptr || fromAddress_ == nullptr) return -1;
  if (length > kBufferSize) length = kBufferSize;
  if (!spendBudget(fromAddress_->ip(), length)) return -1;
  const int sent = socket_->send_datagram(outBuffer_, length, fromAddress_, localIp_);
  serverMetrics()->countUdpOut(sent);
  return sent;
}

namespace {
uint32_t rate(int32_t setting) { return setting > 0 ? static_cast<uint32_t>(setting) : 0; }
}  // namespace

bool UDPDoor::spendBudget(uint32_t ip, uint32_t length) {
  const ServerSettings* settings = serverSettings();
  const uint32_t perAddress = settings != nullptr ? rate(settings->udpReplyBudget_) : 0;
  const uint32_t large = settings != nullptr ? rate(settings->udpLargeAnswerBudget_) : 0;
  const uint32_t total = settings != nullptr ? rate(settings->udpTotalBudget_) : 0;
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now().time_since_epoch())
                                                 .count());
  // The part of this answer past what the query's own size lets through freely.
  const uint64_t free = static_cast<uint64_t>(kFreeAnswerRatio) * datagramLength_;
  const uint64_t after = answeredBytes_ + length;
  const uint32_t amplified =
      after <= free ? 0 : static_cast<uint32_t>(after - std::max<uint64_t>(free, answeredBytes_));
  const char* limit = nullptr;
  int32_t value = 0;
  if (!budget_.take(ip, length, perAddress, now, false)) {
    limit = "udpReplyBudget";
    value = static_cast<int32_t>(perAddress);
  } else if (amplified > 0 && !largeBudget_.take(ip, amplified, large, now, false)) {
    limit = "udpLargeAnswerBudget";
    value = static_cast<int32_t>(large);
  } else if (!totalBudget_.take(0, length, total, now, false)) {
    limit = "udpTotalBudget";
    value = static_cast<int32_t>(total);
  }
  if (limit == nullptr) {
    budget_.take(ip, length, perAddress, now);
    if (amplified > 0) largeBudget_.take(ip, amplified, large, now);
    totalBudget_.take(0, length, total, now);
    answeredBytes_ = after;
    return true;
  }
  i4_string dotted;
  ipToText(ip, dotted);
  const char* from = dotted.c_str() != nullptr ? dotted.c_str() : "?";
  if (std::strcmp(limit, "udpReplyBudget") == 0)
    reportLimitOnce(limit, ip, "UDP answers to %s held back: more than %d bytes a second\n", from, value);
  else
    reportLimitOnce(limit, ip, "UDP answers to %s held back: more than %d bytes a second (%s)\n", from, value,
                    limit);
  return false;
}
