#include "tools/load/client_swarm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "i4min/file/buffer_file.h"
#include "server/records/file_list.h"
#include "server/records/meta.h"
#include "server/records/meta_tag.h"
#include "tools/load/swarm_support.h"

namespace {

using Clock = ClientSwarm::Clock;

// Only interruptLoad() writes this and nothing sets it back, so one interrupt holds for the rest
// of the process.
std::atomic<bool> interrupted{false};

using load::kMarker;
using load::kMaxEvents;
using load::kMaxFrameBody;

using load::before;
using load::microsSince;
using load::msUntil;
using load::networkForm;

}  // namespace

void interruptLoad() { interrupted.store(true); }
bool loadInterrupted() { return interrupted.load(); }

ClientSwarm::ClientSwarm(const std::string& host, uint16_t port, bool login) : login_(login) {
  server_.sin_family = AF_INET;
  server_.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &server_.sin_addr);
}

ClientSwarm::~ClientSwarm() {
  for (Client& c : clients_)
    if (c.fd >= 0) ::close(c.fd);
  if (refusedSocket_ >= 0) ::close(refusedSocket_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool ClientSwarm::prepare(std::string& error) {
  if (!load::prepareSwarm(server_, epoll_, refusedSocket_, refusedPort_, error)) return false;
  return true;
}

int ClientSwarm::live() const {
  int n = 0;
  for (const Client& c : clients_)
    if (c.state == State::kReady || c.state == State::kAwaitSources) ++n;
  return n;
}

// False means only that no socket could be made, which makes open() stop starting more. A connect
// that fails at once still returns true: it is counted in failedConnects_ and uses up one of the
// wanted connections.
bool ClientSwarm::startConnect() {
  const int fd = load::openClientSocket();
  if (fd < 0) return false;
  Client c;
  c.fd = fd;
  c.started = Clock::now();
  const uint32_t index = static_cast<uint32_t>(clients_.size());
  clients_.push_back(std::move(c));
  // Counted before connect(), because drop() takes one off for a client that is still connecting.
  ++waitingHello_;
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  // EINPROGRESS is the usual result on a non-blocking socket; the outcome arrives later as a
  // writable event in pump().
  if (result != 0 && errno != EINPROGRESS) {
    ++failedConnects_;
    drop(index, false);
    return true;
  }
  clients_[index].writing = true;
  if (!load::watchClientSocket(epoll_, fd, index, true, true)) {
    ++failedConnects_;
    drop(index, false);
  }
  return true;
}

void ClientSwarm::setWriting(uint32_t index, bool writing) {
  Client& c = clients_[index];
  if (c.writing == writing || c.fd < 0) return;
  // The flag follows only a successful change, so it keeps matching what epoll watches and the
  // early return above stays right.
  if (load::watchClientSocket(epoll_, c.fd, index, writing, false)) c.writing = writing;
}

void ClientSwarm::drop(uint32_t index, bool byServer) {
  Client& c = clients_[index];
  // A second drop of the same client must change nothing, or the counters below would be taken
  // down twice.
  if (c.state == State::kDead) return;
  if (c.state == State::kConnecting || c.state == State::kAwaitHello) {
    --waitingHello_;
    if (byServer) ++closedBeforeHello_;
  }
  if (c.state == State::kAwaitSources) {
    --pendingRequests_;
    // requestsLeft goes down only when an answer arrives, so it still includes the request in
    // flight: with 5 asked and 2 answered, 3 are lost.
    lostRequests_ += c.requestsLeft;
  }
  if (byServer) ++closedByServer_;
  if (c.fd >= 0) ::close(c.fd);  // closing also takes it out of the epoll set
  c.fd = -1;
  c.state = State::kDead;
  c.in.clear();
  c.out.clear();
}

std::string ClientSwarm::helloFrameFields(uint32_t index) {
  if (!login_) return std::string();
  Meta record;
  uint8_t userHash[16];
  std::memset(userHash, 0x4C, sizeof userHash);
  std::memcpy(userHash, &index, sizeof index);  // distinct for every connection
  record.setHash(userHash);
  record.setPort(refusedPort_);
  const std::string nick = "load-" + std::to_string(index);
  record.setName(nick.c_str());
  int32_t version = 60;
  record.setTagById(kTagVersion, &version);
  load::announceLargeFiles(record);
  return networkForm(record);
}

void ClientSwarm::queueFrame(uint32_t index, uint8_t opcode, const std::string& fields) {
  clients_[index].out += load::frameBytes(opcode, fields);
  flush(index);
}

void ClientSwarm::flush(uint32_t index) {
  Client& c = clients_[index];
  // Bounded: each send moves bytes or stops the loop.
  for (int step = 0; step < 64 && c.outSent < c.out.size(); ++step) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    drop(index, true);
    return;
  }
  if (c.outSent >= c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  }
  // EPOLLOUT is level-triggered and would wake the loop constantly for an idle socket, so it is
  // watched only while bytes are left over.
  setWriting(index, !c.out.empty());
}

void ClientSwarm::onConnected(uint32_t index) {
  Client& c = clients_[index];
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the result of the connect that ended in the background; being writable alone
  // does not mean it succeeded.
  if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ++failedConnects_;
    drop(index, false);
    return;
  }
  // Set before the send, since queueFrame() can drop the client and a later assignment would
  // overwrite kDead.
  c.state = State::kAwaitHello;
  queueFrame(index, login_ ? kOpLogin : kOpListRooms, helloFrameFields(index));
}

void ClientSwarm::onReadable(uint32_t index) {
  char buffer[65536];
  // Bounded: a few reads a wake-up; the rest waits for the next one (level-triggered).
  for (int step = 0; step < 16; ++step) {
    Client& c = clients_[index];
    if (c.fd < 0) return;
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      drop(index, true);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      drop(index, true);
      return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  // Whole frames out of the bytes received.
  for (int frames = 0; frames < 100000; ++frames) {
    Client& c = clients_[index];
    // Checked again for each frame because onFrame() can drop the client. Five bytes are the
    // marker and the length.
    if (c.state == State::kDead || c.in.size() < 5) return;
    uint32_t length = 0;
    std::memcpy(&length, c.in.data() + 1, 4);
    // The length counts the opcode and the fields. Zero is refused because length - 1 below would
    // wrap around; a length of 5 means 4 field bytes and 10 bytes in the buffer altogether.
    if (static_cast<uint8_t>(c.in[0]) != kMarker || length == 0 || length > kMaxFrameBody) {
      ++protocolErrors_;
      drop(index, false);
      return;
    }
    if (c.in.size() < 5 + static_cast<size_t>(length)) return;
    const uint8_t opcode = static_cast<uint8_t>(c.in[5]);
    std::string fields = c.in.substr(6, length - 1);
    c.in.erase(0, 5 + static_cast<size_t>(length));
    onFrame(index, opcode, fields);
  }
}

void ClientSwarm::sendSourcesRequest(uint32_t index) {
  clients_[index].started = Clock::now();
  queueFrame(index, kOpGetSources, sourcesHash_);
}

void ClientSwarm::onFrame(uint32_t index, uint8_t opcode, const std::string& fields) {
  Client& c = clients_[index];
  if (c.state == State::kAwaitHello && opcode == (login_ ? kOpIdAssignment : kOpRoomList)) {
    if (helloSamples_) helloSamples_->push_back(microsSince(c.started));
    c.state = State::kReady;
    --waitingHello_;
    ++answeredHello_;
    lastHello_ = Clock::now();
    return;
  }
  // The hash check ties the answer to the file asked for. Fields shorter than 16 bytes compare
  // unequal, they do not throw.
  if (c.state == State::kAwaitSources && opcode == kOpSources && fields.compare(0, 16, sourcesHash_) == 0) {
    if (c.record && requestSamples_) requestSamples_->push_back(microsSince(c.started));
    ++answeredRequests_;
    // The next request leaves from inside the handler, so a client has one request in flight at a
    // time.
    if (--c.requestsLeft > 0) {
      sendSourcesRequest(index);
    } else {
      c.state = State::kReady;
      --pendingRequests_;
    }
  }
  // Everything else (welcome texts, status broadcasts) is read and dropped.
}

void ClientSwarm::pump(int timeoutMs) {
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epoll_, events, kMaxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const uint32_t index = static_cast<uint32_t>(events[i].data.u64);
    if (index >= clients_.size() || clients_[index].fd < 0) continue;
    const uint32_t what = events[i].events;
    if (clients_[index].state == State::kConnecting) {
      if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(index);
      continue;
    }
    if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(index);
    if ((what & EPOLLOUT) && clients_[index].fd >= 0) flush(index);
  }
}

ClientSwarm::OpenReport ClientSwarm::open(int total, int window, Clock::time_point deadline) {
  OpenReport report;
  waitingHello_ = 0;
  answeredHello_ = 0;
  failedConnects_ = 0;
  closedBeforeHello_ = 0;
  helloSamples_ = &report.answerMicros;
  clients_.reserve(static_cast<size_t>(total));
  const int alreadyLive = live();
  // Connections left from an earlier call count towards the total: with 400 live and a total of
  // 1000, 600 are started. A result of zero or less ends the loop on its first pass.
  const int wanted = total - alreadyLive;
  int started = 0;
  const auto begin = Clock::now();
  lastHello_ = begin;
  // Bounded by the number of connects (one per wanted connection) and the deadline.
  while (before(deadline)) {
    while (started < wanted && waitingHello_ < window && !report.descriptorsOut) {
      if (!startConnect()) {
        report.descriptorsOut = true;
        break;
      }
      ++started;
    }
    if (waitingHello_ == 0 && (started >= wanted || report.descriptorsOut)) break;
    pump(std::min(10, msUntil(deadline)));
  }
  // Read before the clean-up below, which brings waitingHello_ down to 0.
  report.timedOut = waitingHello_ > 0;
  // Connections still unanswered at the deadline are given up.
  for (uint32_t i = 0; i < clients_.size(); ++i)
    if (clients_[i].state == State::kConnecting || clients_[i].state == State::kAwaitHello) drop(i, false);
  report.answered = answeredHello_;
  report.failed = failedConnects_;
  report.closed = closedBeforeHello_;
  // Measured to the last answer, so a wait that ran into the deadline does not stretch it; with no
  // answer it is 0.
  report.seconds = std::chrono::duration<double>(lastHello_ - begin).count();
  // The pointer leads into the local report and must not outlive this call.
  helloSamples_ = nullptr;
  return report;
}

void ClientSwarm::idle(Clock::time_point until) {
  for (int step = 0; step < 1000000 && before(until); ++step) pump(std::min(100, msUntil(until)));
}

bool ClientSwarm::publish(const uint8_t* hash, Clock::time_point deadline) {
  sourcesHash_.assign(reinterpret_cast<const char*>(hash), 16);
  uint32_t publisher = 0;
  while (publisher < clients_.size() && clients_[publisher].state != State::kReady) ++publisher;
  if (publisher >= clients_.size()) return false;

  FileList list;
  Meta* record = new Meta;
  record->setHash(hash);
  record->setName("ombrix-load sources target.bin");
  int32_t size = 123456;
  record->setTagById(kTagSize, &size);
  list.append(record);
  const std::string offer = networkForm(list);
  list.deleteAll();

  pendingRequests_ = 1;
  answeredRequests_ = 0;
  lostRequests_ = 0;
  Client& c = clients_[publisher];
  c.state = State::kAwaitSources;
  c.requestsLeft = 1;
  c.record = false;
  queueFrame(publisher, kOpOfferFiles, offer);
  // The sources answer follows the offer on the same connection, so the file is in.
  sendSourcesRequest(publisher);
  for (int step = 0; step < 100000 && pendingRequests_ > 0 && before(deadline); ++step)
    pump(std::min(10, msUntil(deadline)));
  // Switched back on however the wait ended, or this client's later round trips would be missing
  // from the samples.
  clients_[publisher].record = true;
  return answeredRequests_ == 1;
}

ClientSwarm::RoundTripReport ClientSwarm::roundTrips(int active, int requests, const uint8_t* hash,
                                                     Clock::time_point deadline) {
  RoundTripReport report;
  sourcesHash_.assign(reinterpret_cast<const char*>(hash), 16);
  requestSamples_ = &report.micros;
  report.micros.reserve(static_cast<size_t>(active) * requests);
  pendingRequests_ = 0;
  answeredRequests_ = 0;
  lostRequests_ = 0;
  const auto begin = Clock::now();
  // pendingRequests_ rather than a separate count limits the loop: a client dropped during its
  // first send is taken off again, so the next ready one takes its place.
  for (uint32_t i = 0; i < clients_.size() && pendingRequests_ < active; ++i) {
    if (clients_[i].state != State::kReady) continue;
    clients_[i].state = State::kAwaitSources;
    clients_[i].requestsLeft = requests;
    ++pendingRequests_;
    sendSourcesRequest(i);
  }
  // Bounded by the deadline: every client stops after `requests` answers.
  while (pendingRequests_ > 0 && before(deadline)) pump(std::min(10, msUntil(deadline)));
  report.timedOut = pendingRequests_ > 0;
  // Requests unanswered at the deadline are given up; their clients stay connected.
  for (Client& c : clients_) {
    if (c.state != State::kAwaitSources) continue;
    c.state = State::kReady;
    c.requestsLeft = 0;
  }
  pendingRequests_ = 0;
  report.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  report.answered = answeredRequests_;
  report.lost = lostRequests_;
  requestSamples_ = nullptr;
  return report;
}
