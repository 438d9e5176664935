#include "server/admin/metrics_endpoint.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "i4min/error/error.h"
#include "i4min/memory/process_memory.h"
#include "i4min/network/address.h"
#include "i4min/network/local_listener.h"
#include "i4min/network/socket.h"
#include "i4min/network/udp_drops.h"
#include "i4min/thread/rw_lock.h"
#include "i4min/thread/time.h"
#include "server/core/log_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"
#include "server/search/file_index.h"
#include "server/service/client_table.h"
#include "server/service/server_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string answer(const char* status, const std::string& type, const std::string& body) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// The end of the request head (the blank line), or npos.
size_t headEnd(const std::string& bytes) {
  const size_t crlf = bytes.find("\r\n\r\n");
  const size_t lf = bytes.find("\n\n");
  return crlf < lf ? crlf : lf;
}

// Writes all of bytes before the deadline; false when the peer went or time ran out.
bool writeAll(i4_socket* peer, const std::string& bytes, Clock::time_point deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t moved = peer->write(bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
    if (moved == I4_SOCKET_ERROR) return false;
    done += moved;
    if (done < bytes.size() &&
        (msLeft(deadline) == 0 || peer->test_ready(I4_WRITABLE, msLeft(deadline)) == 0))
      return false;
  }
  return true;
}

}  // namespace

std::string metricsAnswer(const std::string& head, const std::function<std::string()>& metricsText) {
  const size_t lineEnd = head.find_first_of("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // "METHOD TARGET VERSION", single blanks.
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  bool wanted = false;
  if (second != std::string::npos && line.find(' ', second + 1) == std::string::npos) {
    const std::string method = line.substr(0, first);
    std::string target = line.substr(first + 1, second - first - 1);
    const std::string version = line.substr(second + 1);
    target = target.substr(0, target.find('?'));
    wanted = method == "GET" && target == "/metrics" && version.rfind("HTTP/1.", 0) == 0;
  }
  if (!wanted)
    return answer("404 Not Found", "text/plain; charset=utf-8", "Not found: only GET /metrics is served.\n");
  return answer("200 OK", "text/plain; version=0.0.4", metricsText());
}

ServerMetrics::Gauges readServerGauges() {
  ServerMetrics::Gauges gauges;
  const ClientTable::IdCounts ids = clientTable()->idCounts();
  gauges.highIdConnections = ids.high;
  gauges.lowIdConnections = ids.low;
  gauges.waitingConnections = ids.none;
  if (FileIndex* index = fileIndex()) {
    gauges.files = index->fileCount();
    i4_read_lock guard(index->indexLock());
    gauges.distinctFiles = index->entryCount();
    gauges.indexBytes = index->memoryBytes();
  }
  gauges.residentBytes = i4_resident_bytes();
  gauges.uptimeSeconds = serverMetrics()->uptimeSeconds();
  ServerDiscovery* discovery = serverDiscovery();
  gauges.knownServers = discovery->knownCount();
  gauges.liveServers = discovery->liveCount();
  gauges.discoverySent = discovery->datagramsSent();
  gauges.discoveryReceived = discovery->datagramsReceived();
  gauges.discoveryListsIgnored = discovery->listsIgnored();
  gauges.udpDropped = i4_udp_drops(static_cast<uint16_t>(serverSettings()->port_ + 4));
  return gauges;
}

MetricsEndpoint::MetricsEndpoint(int32_t port, std::function<std::string()> text, int deadlineMs)
    : port_(port), text_(std::move(text)), deadlineMs_(deadlineMs) {
  if (!text_) text_ = [] { return serverMetrics()->render(readServerGauges()); };
}

// The thread has ended (stop() was called) or never started: the socket can go.
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::listen(bool report) {
  if (socket_) return true;
  const char* why = "not a port (1 to 65535)";
  if (port_ >= 1 && port_ <= 65535) {
    errno = 0;
    socket_.reset(i4_listen_local(address_, static_cast<uint16_t>(port_)));
    if (socket_) {
      // Readiness is waited for; an accept never blocks on a caller who left meanwhile.
      socket_->set_blocking(false);
      return true;
    }
    why = errno != 0 ? std::strerror(errno) : "the system refused it";
  }
  if (!report) return false;
  char address[kDottedIpSize];
  currentChannel()->printLine("Can't listen for metrics on %s port %d: %s", i4_dotted_ip(address_, address),
                              static_cast<int>(port_), why);
  currentChannel()->printLine("cannot listen on port %d: %s", static_cast<int>(port_), why);
  if (serverSettings() != nullptr && !serverSettings()->console_ && !LogChannel::toStandardError())
    std::fprintf(stderr, "ombrix: cannot listen on metrics port %d: %s\n", static_cast<int>(port_), why);
  return false;
}

void MetricsEndpoint::run() {
  if (!socket_) {
    i4_sleep(kAcceptWaitMs);
    return;
  }
  // The loop's boundary: what goes wrong with one caller ends that caller's connection.
  try {
    std::vector<pollfd> watched;
    watched.push_back(pollfd{socket_->handle(), POLLIN, 0});
    int wait = kAcceptWaitMs;
    for (const Caller& caller : callers_) {
      watched.push_back(pollfd{caller.socket->handle(), POLLIN, 0});
      const int left = msLeft(caller.deadline);
      if (left < wait) wait = left;
    }
    const int ready = ::poll(watched.data(), watched.size(), wait);
    if (stopRequested()) {
      callers_.clear();  // closed unanswered: the endpoint is stopping
      return;
    }
    // Heads first, in the order their callers came; then the newcomers.
    std::vector<Caller> waiting;
    for (size_t i = 0; i < callers_.size(); ++i) {
      Caller& caller = callers_[i];
      if (ready > 0 && watched[i + 1].revents != 0 && readMore(caller)) {
        answer(caller);
        continue;
      }
      if (msLeft(caller.deadline) == 0) continue;  // the request never ended: no answer
      waiting.push_back(std::move(caller));
    }
    callers_.swap(waiting);
    if (ready > 0 && watched[0].revents != 0) acceptCallers();
  } catch (i4_err&) {
    currentChannel()->printVerbose("*** Exception in MetricsEndpoint\n");
  } catch (const std::bad_alloc&) {
    currentChannel()->printVerbose("*** Exception in MetricsEndpoint\n");
  }
}

void MetricsEndpoint::acceptCallers() {
  for (;;) {
    i4_socket* peer = nullptr;
    errno = 0;
    if (!socket_->accept(peer) || peer == nullptr) {
      const int error = errno;
      delete peer;
      // Out of descriptors or memory: the caller stays queued and the socket readable,
      // so rest rather than spin (in steps, so a stop is still seen).
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        for (int rested = 0; rested < kAcceptPauseMs && !stopRequested(); rested += kAcceptWaitMs)
          i4_sleep(kAcceptWaitMs);
      return;
    }
    peer->set_blocking(false);
    // More callers than it holds: the one that has had the longest goes.
    if (callers_.size() >= kMostCallers) callers_.erase(callers_.begin());
    callers_.push_back(Caller{std::unique_ptr<i4_socket>(peer), std::string(),
                              Clock::now() + std::chrono::milliseconds(deadlineMs_)});
  }
}

bool MetricsEndpoint::readMore(Caller& caller) {
  char chunk[1024];
  const size_t room = kMaxRequestBytes - caller.head.size();
  const uint32_t got =
      caller.socket->read(chunk, static_cast<uint32_t>(room < sizeof chunk ? room : sizeof chunk));
  if (got == I4_SOCKET_ERROR) return true;  // ended by the peer: answered as it stands
  caller.head.append(chunk, got);
  return caller.head.size() >= kMaxRequestBytes || headEnd(caller.head) != std::string::npos;
}

void MetricsEndpoint::answer(Caller& caller) {
  i4_socket* peer = caller.socket.get();
  // A head that filled the limit, or that the peer ended without its blank line, is
  // answered as it stands (404 unless its first line asks for the metrics).
  if (caller.head.empty()) return;
  if (!writeAll(peer, metricsAnswer(caller.head, text_), caller.deadline)) return;
  // The peer learns at once that the answer is whole; its close is then waited for
  // (briefly), so that bytes it sent beyond the head do not turn our close into a
  // reset that could cost it the answer.
  i4_end_sending(peer);
  const Clock::time_point lingerEnd = Clock::now() + std::chrono::milliseconds(kLingerMs);
  const Clock::time_point until = lingerEnd < caller.deadline ? lingerEnd : caller.deadline;
  char chunk[1024];
  for (size_t drained = 0; drained < kMaxDrainBytes && msLeft(until) > 0;) {
    if (peer->test_ready(I4_READABLE, msLeft(until)) == 0) break;
    const uint32_t got = peer->read(chunk, sizeof chunk);
    if (got == I4_SOCKET_ERROR) break;
    drained += got;
  }
}
