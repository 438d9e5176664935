#include "tools/load/index_swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "i4min/file/buffer_file.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/bench/bench_corpus.h"
#include "tools/load/client_swarm.h"
#include "tools/load/load_corpus.h"
#include "tools/load/swarm_support.h"

namespace {

using Clock = IndexSwarm::Clock;

using load::kMarker;
using load::kMaxEvents;
using load::kMaxFrameBody;

constexpr uint8_t kSearchAnyString = 0x01;
// A publisher's queue is topped up with offers while less than this waits to be sent.
constexpr size_t kQueueLow = 256 * 1024;
// Sent bytes are cut off the front of a queue once this many accumulated.
constexpr size_t kCompactAt = 64 * 1024;
// Status queries: the next one this long after an answer, or again after this silence.
constexpr auto kStatusInterval = std::chrono::milliseconds(20);
constexpr auto kStatusResend = std::chrono::milliseconds(250);
// Publisher addresses: 127.64.0.1 onwards, the last number 1..254 (a 0 would make the
// address, read as the server's u32 ID, a low ID).
constexpr uint32_t kAddressesPerBlock = 254;
// The second number runs from 64 to 255 and the third from 0 to 255, which gives 49152 blocks and
// 12484608 addresses before they repeat.
constexpr uint32_t kAddressBlocks = 192 * 256;

// What the epoll data says: the kind of descriptor in the high half, the peer's slot
// in the low half.
enum Kind : uint64_t { kPeerSocket = 1, kListenerSocket = 2, kStatusSocket = 3 };
// For slot 5 a listener gets 0x200000005; pump() shifts by 32 for the kind and cuts to 32 bits for
// the slot.
uint64_t tag(Kind kind, uint32_t index) { return (static_cast<uint64_t>(kind) << 32) | index; }

using load::before;
using load::microsSince;
using load::msUntil;
using load::networkForm;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Number 253 ends the first block with a last number of 254, and 254 starts block 1 with a last
// number of 1. Number 65024 is the first of block 256, which raises the second number to 65 and
// sets the third back to 0.
in_addr publisherAddress(uint32_t number) {
  const uint32_t n = number % (kAddressesPerBlock * kAddressBlocks);
  const uint32_t block = n / kAddressesPerBlock;
  in_addr address{};
  address.s_addr =
      htonl((127u << 24) | ((64u + block / 256) << 16) | ((block % 256) << 8) | (n % kAddressesPerBlock + 1));
  return address;
}

// The record is built only to read its hash. Confirming an offer relies on record n having the
// same hash here as in the offer.
std::string recordHash(uint32_t n) {
  std::unique_ptr<Meta> record(bench::makeRecord(n));
  return std::string(reinterpret_cast<const char*>(record->hash()), 16);
}

}  // namespace

IndexSwarm::IndexSwarm(const std::string& host, uint16_t port, int window, uint32_t perOffer)
    : window_(window), perOffer_(perOffer) {
  server_.sin_family = AF_INET;
  server_.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &server_.sin_addr);
  udpPort_ = static_cast<uint16_t>(port + 4);
}

IndexSwarm::~IndexSwarm() {
  for (Peer& p : peers_) {
    if (p.fd >= 0) ::close(p.fd);
    if (p.listener >= 0) ::close(p.listener);
  }
  if (udp_ >= 0) ::close(udp_);
  if (refusedSocket_ >= 0) ::close(refusedSocket_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool IndexSwarm::prepare(std::string& error) {
  if (!load::prepareSwarm(server_, epoll_, refusedSocket_, refusedPort_, error)) return false;
  // The first listener port tried is the one after the refusing port, wrapped within 10000 to
  // 31999: 12000 gives 12001, and 31999 gives 10000.
  listenPort_ = static_cast<uint16_t>(10000 + (refusedPort_ - 10000 + 1) % 22000);

  udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in status = server_;
  status.sin_port = htons(udpPort_);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag(kStatusSocket, 0);
  // Connecting a UDP socket sends nothing; it fixes the destination for send() and lets recv()
  // take datagrams from that address only.
  if (udp_ < 0 || ::connect(udp_, reinterpret_cast<sockaddr*>(&status), sizeof status) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, udp_, &event) != 0) {
    error = std::string("status socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// UINT32_MAX stands for no probe and has to be tested first, as it is no valid index.
bool IndexSwarm::probeAlive() const { return probe_ != UINT32_MAX && peers_[probe_].state != State::kDead; }

// Builds one line out of the counts that are not zero, such as "2 connects failed (Connection
// refused), 1 unfinished at the deadline".
std::string IndexSwarm::Failures::describe() const {
  std::string text;
  auto add = [&text](int n, const std::string& what) {
    if (n == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + what;
  };
  add(connect, "connects failed" + (lastError.empty() ? std::string() : " (" + lastError + ")"));
  add(listener, "without a listener on their announced port");
  add(closedBeforeId, "closed by the server before their ID");
  add(closedAfterId, "closed by the server after their ID");
  add(protocol, "sent a frame that does not parse");
  add(givenUp, "unfinished at the deadline");
  return text.empty() ? "none failed" : text;
}

// ---- connections ----

uint32_t IndexSwarm::startPeer(Role role, uint32_t number) {
  // The index comes back even when the start failed; the peer is then already dead and, unless it
  // is the probe, counted in failures_. Growing peers_ can move the peers, so a Peer reference
  // must not be kept across a call of this method.
  uint32_t index;
  if (!freeSlots_.empty()) {
    index = freeSlots_.back();
    freeSlots_.pop_back();
    peers_[index] = Peer();
  } else {
    index = static_cast<uint32_t>(peers_.size());
    peers_.emplace_back();
  }
  Peer& p = peers_[index];
  p.role = role;
  p.number = number;
  p.state = State::kConnecting;
  p.started = Clock::now();
  // Counted before the first step that can fail, because drop() takes it off again.
  ++awaitingId_;

  const bool publisher = role != Role::kProbe;
  if (publisher) {
    // The announced port: a listener on the publisher's own address, accepting and
    // closing the server's test connection.
    p.source = publisherAddress(number);
    p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.listener >= 0) {
      int on = 1;
      ::setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // Publishers have addresses of their own, so they can all announce the same port. If it is
      // taken, the next tries lie 331 apart: 12000, 12331, 12662 and so on, wrapped below 32000.
      for (int attempt = 0; attempt < 16 && p.announced == 0; ++attempt) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = p.source;
        const uint16_t candidate =
            static_cast<uint16_t>(10000 + (listenPort_ - 10000 + attempt * 331) % 22000);
        local.sin_port = htons(candidate);
        if (::bind(p.listener, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
          p.announced = candidate;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = tag(kListenerSocket, index);
      if (p.announced == 0 || ::listen(p.listener, 16) != 0 ||
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p.listener, &event) != 0)
        p.announced = 0;
    }
    // Zero covers every way the listener can fail, from socket() to the epoll registration.
    if (p.announced == 0) {
      drop(index, Why::kListenerFailed);
      return index;
    }
  } else {
    p.announced = refusedPort_;
  }

  p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p.fd < 0) {
    drop(index, Why::kConnectFailed);
    return index;
  }
  int one = 1;  // requests go out at once: the round trips are the server's
  ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (publisher) {
    // Binding to the publisher's address makes the server see this connection come from where the
    // listener waits. The port is left 0 for the kernel to choose.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = p.source;
    if (::bind(p.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      drop(index, Why::kConnectFailed);
      return index;
    }
  }
  const int result = ::connect(p.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLIN;
  event.data.u64 = tag(kPeerSocket, index);
  if ((result != 0 && errno != EINPROGRESS) || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, p.fd, &event) != 0) {
    drop(index, Why::kConnectFailed);
    return index;
  }
  p.writing = true;
  return index;
}

void IndexSwarm::closeListener(uint32_t index) {
  Peer& p = peers_[index];
  if (p.listener >= 0) ::close(p.listener);  // closing also takes it out of the epoll set
  p.listener = -1;
}

void IndexSwarm::drop(uint32_t index, Why why) {
  Peer& p = peers_[index];
  // Besides the counters this guards the slot: freed twice, it would be handed to two peers.
  if (p.state == State::kDead) return;
  const bool beforeId = p.state == State::kConnecting || p.state == State::kAwaitId;
  if (beforeId) --awaitingId_;
  // errno must still belong to the failed call here; onConnected() stores the socket's own error
  // in it for this.
  if (why == Why::kConnectFailed && errno != 0) failures_.lastError = std::strerror(errno);
  // A filler lost while it holds, like the probe, stays out of failures_. churn() adds failures_
  // to completed_ to see when its clients are through, and a lost filler would end that count
  // early.
  if (p.role == Role::kFiller && p.state == State::kHolding) {
    ++fillersLost_;  // logged in, and filled if there was a fill: not a failure of a phase's work
  } else if (p.role != Role::kProbe) {
    switch (why) {
      case Why::kDone:
        break;
      case Why::kConnectFailed:
        ++failures_.connect;
        break;
      case Why::kListenerFailed:
        ++failures_.listener;
        break;
      case Why::kClosedByServer:
        ++(beforeId ? failures_.closedBeforeId : failures_.closedAfterId);
        break;
      case Why::kProtocolError:
        ++failures_.protocol;
        break;
      case Why::kGivenUp:
        ++failures_.givenUp;
        break;
    }
  }
  if (p.role == Role::kProbe && p.asked != Asked::kNothing) ++samples_.lost;
  if (p.fd >= 0) ::close(p.fd);  // closing also takes it out of the epoll set
  closeListener(index);
  p.fd = -1;
  p.state = State::kDead;
  p.asked = Asked::kNothing;
  // Swapping with an empty string gives the memory back, which clear() need not do; a publisher's
  // queue can hold more than 256 KiB.
  std::string().swap(p.in);
  std::string().swap(p.out);
  p.outSent = 0;
  // The slot is reused only after the events of this epoll pass were handled.
  freedThisPass_.push_back(index);
}

void IndexSwarm::setWriting(uint32_t index, bool writing) {
  Peer& p = peers_[index];
  if (p.writing == writing || p.fd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
  event.data.u64 = tag(kPeerSocket, index);
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, p.fd, &event) == 0) p.writing = writing;
}

std::string IndexSwarm::loginFields(uint32_t index) {
  const Peer& p = peers_[index];
  Meta record;
  uint8_t userHash[16];
  std::memset(userHash, p.role == Role::kProbe ? 0x50 : 0x49, sizeof userHash);
  std::memcpy(userHash, &p.number, sizeof p.number);  // distinct for every publisher
  record.setHash(userHash);
  record.setPort(p.announced);
  const std::string nick =
      p.role == Role::kProbe ? std::string("index-probe") : "index-load-" + std::to_string(p.number);
  record.setName(nick.c_str());
  int32_t version = 60;
  record.setTagById(kTagVersion, &version);
  load::announceLargeFiles(record);
  return networkForm(record);
}

// Only appends: the caller has to run service() to send. queueNextOffers() is itself called from
// service(), so sending here would make the two call each other.
void IndexSwarm::queueFrame(uint32_t index, uint8_t opcode, const std::string& fields) {
  peers_[index].out += load::frameBytes(opcode, fields);
}

void IndexSwarm::queueNextOffers(uint32_t index) {
  Peer& p = peers_[index];
  // Bounded by the queue size and the peer's offers.
  while (p.out.size() - p.outSent < kQueueLow && p.nextOffer < p.offerCount) {
    const uint32_t first = p.first + p.nextOffer * perOffer_;
    const uint32_t n = std::min(perOffer_, p.first + p.count - first);
    FileList list;
    load::appendLoadRecords(list, first, n, p.largeFiles);
    const std::string offer = networkForm(list);
    list.deleteAll();
    queueFrame(index, kOpOfferFiles, offer);
    ++offersSent_;
    p.nextOffer += p.stride;
  }
  if (p.nextOffer >= p.offerCount) {
    // The sources answer follows the offers on the same connection: all were taken.
    queueFrame(index, kOpGetSources, p.confirmHash);
    p.state = State::kAwaitConfirm;
  }
}

// Called after frames are queued and whenever the socket is writable again. For a publisher it
// refills the queue as it drains, so a large fill is built piece by piece instead of being held in
// memory whole.
void IndexSwarm::service(uint32_t index) {
  // Bounded: each step moves bytes, tops the queue up once, or stops.
  for (int step = 0; step < 64; ++step) {
    Peer& p = peers_[index];
    if (p.fd < 0) return;
    if (p.state == State::kPublishing && p.out.size() - p.outSent < kQueueLow) queueNextOffers(index);
    if (p.outSent >= p.out.size()) break;
    ssize_t n = ::send(p.fd, p.out.data() + p.outSent, p.out.size() - p.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      p.outSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    drop(index, Why::kClosedByServer);
    return;
  }
  Peer& p = peers_[index];
  if (p.outSent >= p.out.size()) {
    p.out.clear();
    p.outSent = 0;
  } else if (p.outSent >= kCompactAt) {
    p.out.erase(0, p.outSent);
    p.outSent = 0;
  }
  setWriting(index, p.outSent < p.out.size());
}

void IndexSwarm::onConnected(uint32_t index) {
  Peer& p = peers_[index];
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    errno = error;
    drop(index, Why::kConnectFailed);
    return;
  }
  // Set before service(), which can drop the peer; set afterwards it would overwrite kDead.
  p.state = State::kAwaitId;
  queueFrame(index, kOpLogin, loginFields(index));
  service(index);
}

// Accepting is all that is done with the test connection; no byte is read or written. The listener
// does not block, so accept4() fails and ends the loop when none is waiting.
void IndexSwarm::onListener(uint32_t index) {
  Peer& p = peers_[index];
  // Bounded: the server tests once per login.
  for (int step = 0; step < 16 && p.listener >= 0; ++step) {
    int fd = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
  }
}

void IndexSwarm::onReadable(uint32_t index) {
  char buffer[65536];
  // Bounded: a few reads a wake-up; the rest waits for the next one (level-triggered).
  for (int step = 0; step < 16; ++step) {
    Peer& p = peers_[index];
    if (p.fd < 0) return;
    ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      drop(index, Why::kClosedByServer);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      drop(index, Why::kClosedByServer);
      return;
    }
    p.in.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  // Whole frames out of the bytes received; the consumed front is cut once.
  size_t at = 0;
  for (int frames = 0; frames < 100000; ++frames) {
    Peer& p = peers_[index];
    // onFrame() can drop the peer and empty p.in, and the offset would then point past its end.
    if (p.state == State::kDead) return;
    if (p.in.size() - at < 5) break;
    uint32_t length = 0;
    std::memcpy(&length, p.in.data() + at + 1, 4);
    if (static_cast<uint8_t>(p.in[at]) != kMarker || length == 0 || length > kMaxFrameBody) {
      drop(index, Why::kProtocolError);
      return;
    }
    if (p.in.size() - at < 5 + static_cast<size_t>(length)) break;
    const uint8_t opcode = static_cast<uint8_t>(p.in[at + 5]);
    // A copy, because onFrame() may drop the peer and release the buffer. The length includes the
    // opcode, so a length of 1 gives empty fields.
    const std::string fields = p.in.substr(at + 6, length - 1);
    at += 5 + static_cast<size_t>(length);
    onFrame(index, opcode, fields);
  }
  Peer& p = peers_[index];
  // The start of an unfinished frame is kept for the next wake-up.
  if (p.state != State::kDead) p.in.erase(0, at);
}

void IndexSwarm::onIdAssigned(uint32_t index, const std::string& fields) {
  Peer& p = peers_[index];
  uint32_t id = 0;
  if (fields.size() >= 4) std::memcpy(&id, fields.data(), 4);
  p.id = id;
  p.largeFiles = load::serverTakesLargeFiles(fields);
  --awaitingId_;
  ++loggedIn_;
  // The server's ID of a high client is its address, the first number in the lowest byte.
  uint32_t own = 0;
  std::memcpy(&own, &p.source.s_addr, 4);
  if (p.role != Role::kProbe && id == own) ++highIds_;
  closeListener(index);  // the reachability test comes before the ID
  lastEvent_ = Clock::now();
  if (p.role == Role::kChurner) {
    p.state = State::kPublishing;
    service(index);
  } else {
    p.state = State::kHolding;
  }
}

void IndexSwarm::onFrame(uint32_t index, uint8_t opcode, const std::string& fields) {
  Peer& p = peers_[index];
  if (p.state == State::kAwaitId) {
    if (opcode == kOpIdAssignment) onIdAssigned(index, fields);
    return;
  }
  if (p.role == Role::kProbe) {
    const bool searchAnswer = p.asked == Asked::kSearch && opcode == kOpSearchResults;
    // Comparing the hash keeps an answer about another record from ending this measurement.
    const bool sourcesAnswer =
        p.asked == Asked::kSources && opcode == kOpSources && fields.compare(0, 16, p.confirmHash) == 0;
    if (!searchAnswer && !sourcesAnswer) return;
    const double micros = microsSince(p.started);
    if (searchAnswer) {
      samples_.searchMicros.push_back(micros);
      uint32_t results = 0;
      if (fields.size() >= 4) std::memcpy(&results, fields.data(), 4);
      samples_.fewestResults = std::min(samples_.fewestResults, results);
      samples_.mostResults = std::max(samples_.mostResults, results);
    } else {
      samples_.sourcesMicros.push_back(micros);
    }
    p.asked = Asked::kNothing;
    if (!probeStopping_) sendProbeRequest(index);
    return;
  }
  // confirmHash is the last record of this peer's last offer, so its answer covers all the offers
  // sent before it.
  if (p.state == State::kAwaitConfirm && opcode == kOpSources && fields.compare(0, 16, p.confirmHash) == 0) {
    lastEvent_ = Clock::now();
    if (p.role == Role::kFiller) {
      p.state = State::kHolding;
      ++confirmed_;
    } else if (leaversSearch_ && !searchFields_.empty()) {
      // With leaversSearch_ set, a churner makes one search after its offers are confirmed and
      // counts as completed only when the results arrive.
      p.state = State::kAwaitSearch;
      queueFrame(index, kOpSearchFiles, searchFields_);
      service(index);
    } else {
      ++completed_;
      uint32_t own = 0;
      std::memcpy(&own, &p.source.s_addr, 4);
      if (p.id != own) ++lowIdsDone_;
      drop(index, Why::kDone);  // the client leaves: its files go with it
    }
  }
  if (p.state == State::kAwaitSearch && opcode == kOpSearchResults) {
    lastEvent_ = Clock::now();
    ++completed_;
    uint32_t own = 0;
    std::memcpy(&own, &p.source.s_addr, 4);
    if (p.id != own) ++lowIdsDone_;
    drop(index, Why::kDone);
  }
  // Everything else (welcome texts, status broadcasts) is read and dropped.
}

void IndexSwarm::sendProbeRequest(uint32_t index) {
  Peer& p = peers_[index];
  // Even numbers search and odd ones ask for sources, so the two kinds alternate on one
  // connection.
  const uint32_t k = probeSent_++;
  if (k % 2 == 0) {
    p.asked = Asked::kSearch;
    p.started = Clock::now();
    queueFrame(index, kOpSearchFiles, searchFields_);
  } else {
    // A different filled record each time, spread over all of them.
    const uint32_t n =
        probeFirst_ + static_cast<uint32_t>((static_cast<uint64_t>(k / 2) * 7919u) % probeCount_);
    // For k = 3 with 1000 records, n is 7919 % 1000 = 919 past probeFirst_, and for k = 5 it is
    // 838 past it. The product is 64 bits wide so it cannot overflow, and startProbe() keeps
    // probeCount_ above 0 for the division.
    p.confirmHash = recordHash(n);
    p.asked = Asked::kSources;
    // The clock starts after the record was built, so that work is not in the sample.
    p.started = Clock::now();
    queueFrame(index, kOpGetSources, p.confirmHash);
  }
  service(index);
}

void IndexSwarm::pump(int timeoutMs) {
  epoll_event events[kMaxEvents];
  const int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const Kind kind = static_cast<Kind>(events[i].data.u64 >> 32);
    const uint32_t index = static_cast<uint32_t>(events[i].data.u64);
    const uint32_t what = events[i].events;
    if (kind == kStatusSocket) {
      onStatusReadable();
      continue;
    }
    if (index >= peers_.size()) continue;
    if (kind == kListenerSocket) {
      // The ID may have arrived earlier in this pass and closed the listener.
      if (peers_[index].listener >= 0) onListener(index);
      continue;
    }
    if (peers_[index].fd < 0) continue;
    if (peers_[index].state == State::kConnecting) {
      if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(index);
      continue;
    }
    if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(index);
    if ((what & EPOLLOUT) && peers_[index].fd >= 0) service(index);
  }
  // Events name only a slot. Had it been reused while this array was being worked through, an old
  // event could reach the new peer.
  freeSlots_.insert(freeSlots_.end(), freedThisPass_.begin(), freedThisPass_.end());
  freedThisPass_.clear();
}

void IndexSwarm::step(Clock::time_point deadline) {
  statusTick();
  // The wait is at most 5 ms so that a status query due every 20 ms is not held up much.
  pump(std::min(5, msUntil(deadline)));
}

// ---- the server's status over UDP ----

void IndexSwarm::statusTick() {
  if (!statusWanted_) return;
  const auto now = Clock::now();
  const bool due =
      latestAnswered_ ? now - lastAnswerAt_ >= kStatusInterval : now - lastStatusSend_ >= kStatusResend;
  if (!due) return;
  static std::mt19937 random(std::random_device{}());
  const uint32_t value = random();
  uint8_t query[6] = {0xE3, 0x96};
  std::memcpy(query + 2, &value, 4);
  if (::send(udp_, query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) return;
  // Queries older than 30 s are forgotten; their late answers are ignored.
  while (!statusSent_.empty() && now - statusSent_.front().second > std::chrono::seconds(30))
    statusSent_.erase(statusSent_.begin());
  statusSent_.emplace_back(value, now);
  lastStatusSend_ = now;
  latestAnswered_ = false;
}

void IndexSwarm::onStatusReadable() {
  // Bounded: the datagrams waiting now.
  for (int step = 0; step < 256; ++step) {
    uint8_t answer[64];
    const ssize_t n = ::recv(udp_, answer, sizeof answer, 0);
    if (n < 0) return;
    // The long form (a server with large files on) adds fields after these.
    if (n < 14 || answer[0] != 0xE3 || answer[1] != 0x97) continue;
    uint32_t value = 0;
    std::memcpy(&value, answer + 2, 4);
    auto sent =
        std::find_if(statusSent_.begin(), statusSent_.end(),
                     [value](const std::pair<uint32_t, Clock::time_point>& s) { return s.first == value; });
    if (sent == statusSent_.end()) continue;
    const Clock::time_point queriedAt = sent->second;
    const bool latest = &*sent == &statusSent_.back();
    statusSent_.erase(sent);
    if (latest) latestAnswered_ = true;
    if (haveStatus_ && queriedAt < lastAnswerQueriedAt_) continue;  // an older reading
    std::memcpy(&statusClients_, answer + 6, 4);
    std::memcpy(&statusFiles_, answer + 10, 4);
    haveStatus_ = true;
    lastAnswerQueriedAt_ = queriedAt;
    lastAnswerAt_ = Clock::now();
  }
}

bool IndexSwarm::status(uint32_t& clients, uint32_t& files, Clock::time_point deadline) {
  const auto since = Clock::now();
  statusWanted_ = true;
  latestAnswered_ = true;  // a fresh query at once
  // Set back by a full interval, so statusTick() finds a query due on its first call.
  lastAnswerAt_ = since - kStatusInterval;
  for (int steps = 0; steps < 10000000 && before(deadline); ++steps) {
    // Only a reading asked for after this call began counts; an earlier one could describe the
    // server before the caller's last change.
    if (haveStatus_ && lastAnswerQueriedAt_ >= since) break;
    step(deadline);
  }
  statusWanted_ = false;
  if (!haveStatus_ || lastAnswerQueriedAt_ < since) return false;
  clients = statusClients_;
  files = statusFiles_;
  return true;
}

// ---- runs ----

IndexSwarm::LoginReport IndexSwarm::loginFillers(int count, Clock::time_point deadline) {
  LoginReport report;
  loggedIn_ = highIds_ = 0;
  failures_ = Failures();
  int started = 0;
  const auto begin = Clock::now();
  lastEvent_ = begin;
  std::vector<uint32_t> mine;
  // Bounded by the count of connects and the deadline.
  while (before(deadline)) {
    // A peer that fails inside startPeer() frees its place in the window at once and is not tried
    // again.
    while (started < count && awaitingId_ < window_) {
      mine.push_back(startPeer(Role::kFiller, nextPublisher_++));
      ++started;
    }
    if (started >= count && awaitingId_ == 0) break;
    step(deadline);
  }
  report.timedOut = awaitingId_ > 0;
  for (uint32_t index : mine)
    if (peers_[index].state == State::kConnecting || peers_[index].state == State::kAwaitId)
      drop(index, Why::kGivenUp);
  // A slot freed by a failure may have been taken by a later filler: the list is
  // made from the slots, once each.
  fillers_.clear();
  // Fillers from earlier calls that are still holding are listed too.
  for (uint32_t index = 0; index < peers_.size(); ++index)
    if (peers_[index].role == Role::kFiller && peers_[index].state == State::kHolding)
      fillers_.push_back(index);
  report.loggedIn = loggedIn_;
  report.highIds = highIds_;
  report.failures = failures_;
  report.seconds = secondsBetween(begin, lastEvent_);
  return report;
}

IndexSwarm::FillReport IndexSwarm::fill(uint32_t first, uint32_t count, uint32_t targetFiles,
                                        Clock::time_point deadline) {
  FillReport report;
  confirmed_ = 0;
  offersSent_ = 0;
  failures_ = Failures();
  std::vector<uint32_t> live;
  for (uint32_t index : fillers_)
    if (peers_[index].state == State::kHolding) live.push_back(index);
  if (live.empty() || count == 0) return report;
  // Rounded up, so 1050 records at 200 an offer make 6 offers.
  const uint32_t offers = (count + perOffer_ - 1) / perOffer_;
  const uint32_t stride = static_cast<uint32_t>(live.size());
  const auto begin = Clock::now();
  statusWanted_ = true;
  for (uint32_t c = 0; c < live.size() && c < offers; ++c) {
    Peer& p = peers_[live[c]];
    p.first = first;
    p.count = count;
    p.nextOffer = c;
    p.stride = stride;
    p.offerCount = offers;
    // With 6 offers and 4 fillers, filler 1 sends offers 1 and 5: 1 + (6 - 1 - 1) / 4 * 4 = 5.
    const uint32_t last = c + (offers - 1 - c) / stride * stride;  // this filler's last offer
    // The last offer may be short, hence the limit at first + count: for offer 5 of those 1050
    // records the hash is that of record first + 1049.
    p.confirmHash = recordHash(std::min(first + (last + 1) * perOffer_, first + count) - 1);
    p.state = State::kPublishing;
    ++report.publishers;
    service(live[c]);
  }
  // Bounded by the deadline.
  while (before(deadline)) {
    if (report.confirmedSeconds < 0 && confirmed_ >= report.publishers)
      report.confirmedSeconds = secondsBetween(begin, lastEvent_);
    // Negative means not reached yet. The reading must have been asked for after the start, as an
    // older count says nothing about this fill.
    if (report.countSeconds < 0 && haveStatus_ && lastAnswerQueriedAt_ >= begin &&
        statusFiles_ >= targetFiles)
      report.countSeconds = secondsBetween(begin, lastAnswerAt_);
    if (report.confirmedSeconds >= 0 && report.countSeconds >= 0) break;
    // Once each publisher has confirmed or failed and at least one failed, waiting longer cannot
    // complete the confirmations.
    if (failures_.total() > 0 && confirmed_ + failures_.total() >= report.publishers)
      break;  // never complete
    step(deadline);
  }
  statusWanted_ = false;
  report.timedOut = report.confirmedSeconds < 0 || report.countSeconds < 0;
  report.offers = offersSent_;
  report.confirmed = confirmed_;
  report.filesSeen = statusFiles_;
  report.failures = failures_;
  return report;
}

bool IndexSwarm::startProbe(uint32_t probeFirst, uint32_t probeCount, const std::string& word,
                            Clock::time_point deadline, std::string& error) {
  probeFirst_ = probeFirst;
  probeCount_ = std::max<uint32_t>(probeCount, 1);
  probeSent_ = 0;
  probeStopping_ = false;
  setSearchWord(word);
  samples_ = ProbeSamples();
  probe_ = startPeer(Role::kProbe, 0);
  // Bounded by the deadline.
  while (before(deadline) &&
         (peers_[probe_].state == State::kConnecting || peers_[probe_].state == State::kAwaitId))
    step(deadline);
  if (peers_[probe_].state != State::kHolding) {
    error = "the probe client did not get its ID";
    drop(probe_, Why::kGivenUp);
    return false;
  }
  // The first request only; onFrame() sends each following one when an answer arrives.
  sendProbeRequest(probe_);
  return true;
}

void IndexSwarm::setSearchWord(const std::string& word) {
  // A one-word search: the any-string node, its text as u16 length and bytes.
  searchFields_.assign(1, static_cast<char>(kSearchAnyString));
  // The word "abc" becomes 01, then 03 00, then its three bytes. Changing the word while the probe
  // runs affects its next search.
  const uint16_t length = static_cast<uint16_t>(word.size());
  searchFields_.append(reinterpret_cast<const char*>(&length), 2);
  searchFields_.append(word);
}

IndexSwarm::ProbeSamples IndexSwarm::takeProbeSamples() {
  ProbeSamples taken;
  std::swap(taken, samples_);
  return taken;
}

void IndexSwarm::stopProbe(Clock::time_point deadline) {
  if (!probeAlive()) return;
  // Makes onFrame() accept the pending answer without sending another request.
  probeStopping_ = true;
  // Bounded by the deadline.
  while (before(deadline) && probeAlive() && peers_[probe_].asked != Asked::kNothing) step(deadline);
  drop(probe_, Why::kDone);  // an answer still outstanding counts as lost
}

IndexSwarm::ChurnReport IndexSwarm::churn(int clients, uint32_t first, uint32_t files,
                                          Clock::time_point deadline) {
  ChurnReport report;
  loggedIn_ = highIds_ = lowIdsDone_ = completed_ = 0;
  failures_ = Failures();
  const uint32_t offers = (files + perOffer_ - 1) / perOffer_;
  const auto begin = Clock::now();
  lastEvent_ = begin;
  std::vector<uint32_t> mine;
  // Bounded by the count of clients and the deadline.
  while (before(deadline)) {
    while (report.started < clients && awaitingId_ < window_) {
      const uint32_t index = startPeer(Role::kChurner, nextPublisher_++);
      Peer& p = peers_[index];
      // Each client gets a range of its own: with first 5000 and files 300, the third one
      // publishes 5600 to 5899. Setting these after startPeer() is early enough, since publishing
      // begins only when pump() delivers the ID.
      p.first = first + static_cast<uint32_t>(report.started) * files;
      p.count = files;
      p.nextOffer = 0;
      p.stride = 1;
      p.offerCount = offers;
      p.confirmHash = recordHash(p.first + files - 1);
      mine.push_back(index);
      ++report.started;
    }
    // Each client ends up in completed_ or in failures_ once, so the sum tells when all are
    // through.
    if (report.started >= clients && completed_ + failures_.total() >= clients) break;
    step(deadline);
  }
  report.timedOut = completed_ + failures_.total() < clients;
  // Clients still in their cycle at the deadline are given up.
  for (uint32_t index : mine)
    if (peers_[index].role == Role::kChurner && peers_[index].state != State::kDead)
      drop(index, Why::kGivenUp);
  report.completed = completed_;
  report.failures = failures_;
  report.lowIds = lowIdsDone_;
  report.seconds = secondsBetween(begin, lastEvent_);
  return report;
}

// Disconnects nothing itself; it waits for the file count the server reports to fall to the
// target.
IndexSwarm::DrainReport IndexSwarm::drain(uint32_t targetFiles, Clock::time_point deadline) {
  DrainReport report;
  const auto since = Clock::now();
  statusWanted_ = true;
  latestAnswered_ = true;
  lastAnswerAt_ = since - kStatusInterval;
  // Bounded by the deadline.
  while (before(deadline)) {
    if (haveStatus_ && lastAnswerQueriedAt_ >= since && statusFiles_ <= targetFiles) {
      report.seconds = secondsBetween(since, lastAnswerAt_);
      break;
    }
    step(deadline);
  }
  statusWanted_ = false;
  report.timedOut = report.seconds < 0;
  report.files = statusFiles_;
  report.clients = statusClients_;
  return report;
}
