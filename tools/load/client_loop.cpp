#include "tools/load/client_loop.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/load/client_swarm.h"
#include "tools/load/swarm_support.h"

namespace load {

namespace {

constexpr uint8_t kFrameMarker = 0xE3;
// A length above this is taken as a broken stream and ends the connection, which keeps a bad
// header from making the input buffer grow without bound.
constexpr uint32_t kLargestBody = 16u << 20;
constexpr int kEventsPerWait = 512;
// One marker byte, four length bytes and one opcode byte precede the fields, so the first field
// starts at offset 6.
constexpr size_t kHashAt = 6;
constexpr int64_t kSpinBelowNs = 200000;  // marker, length and opcode come before a login's user hash

int64_t toNs(ClientLoop::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Phase loops test this between waits, so an interrupt ends them as the deadline does.
bool running(int64_t untilNs) { return !loadInterrupted() && nowNs() < untilNs; }

}  // namespace

int64_t nowNs() { return toNs(ClientLoop::Clock::now()); }

in_addr ownLoopbackAddress(uint32_t n) {
  constexpr uint32_t kPerBlock = 254;
  const uint32_t block = (n / kPerBlock) % (32 * 256);
  in_addr address{};
  address.s_addr =
      htonl((127u << 24) | ((96u + block / 256) << 16) | ((block % 256) << 8) | (n % kPerBlock + 1));
  return address;
}

ClientLoop::ClientLoop(const LoadTarget& target, std::atomic<int>& inflight, int window)
    : target_(target), inflight_(inflight), window_(window) {}

ClientLoop::~ClientLoop() {
  closeAll();
  if (epoll_ >= 0) ::close(epoll_);
}

bool ClientLoop::prepare(std::string& error) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) error = std::string("epoll: ") + std::strerror(errno);
  return epoll_ >= 0;
}

int ClientLoop::live() const {
  int n = 0;
  for (const Conn& c : conns_)
    if (c.state == State::kReady) ++n;
  return n;
}

// ---- connections ----

bool ClientLoop::startConnect(uint32_t number) {
  const int fd = openClientSocket();
  if (fd < 0) return false;
  const size_t index = conns_.size();
  conns_.emplace_back();
  Conn& c = conns_.back();
  c.fd = fd;
  c.number = number;
  c.startedNs = nowNs();
  ++waiting_;
  if (opening_ && opening_->firstConnectNs == 0) opening_->firstConnectNs = c.startedNs;
  bool ok = true;
  if (hello_.ownAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = ownLoopbackAddress(number);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  if (ok) {
    const int result =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target_.address), sizeof target_.address);
    ok = result == 0 || errno == EINPROGRESS;
  }
  if (ok) ok = watchClientSocket(epoll_, fd, index, true, true);
  c.writing = true;
  if (!ok) {
    if (opening_) ++opening_->failed;
    drop(index, false);
  }
  return true;
}

void ClientLoop::setWriting(size_t index, bool writing) {
  Conn& c = conns_[index];
  // Write interest is kept just while bytes are queued: with level-triggered epoll, an idle
  // writable socket would otherwise wake every wait.
  if (c.writing == writing || c.fd < 0) return;
  if (watchClientSocket(epoll_, c.fd, index, writing, false)) c.writing = writing;
}

// The single way a connection ends. The kDead test makes a second call harmless, so the window
// slot, the waiting count and the outstanding requests are given back once. byTarget tells a close
// by the other end from one decided here.
void ClientLoop::drop(size_t index, bool byTarget) {
  Conn& c = conns_[index];
  if (c.state == State::kDead) return;
  if (c.state == State::kConnecting || c.state == State::kAwaitHello) {
    --waiting_;
    inflight_.fetch_sub(1);
    if (byTarget && opening_) ++opening_->closed;
  }
  if (byTarget) ++closedByTarget_;
  if (traffic_) {
    traffic_->unanswered += c.pending.size();
    traffic_->unansweredAtNs.insert(traffic_->unansweredAtNs.end(), c.pending.begin(), c.pending.end());
  }
  outstanding_ -= c.pending.size();
  if (c.fd >= 0) ::close(c.fd);  // closing also takes it out of the epoll set
  c.fd = -1;
  c.state = State::kDead;
  c.pending.clear();
  // Swapping with an empty string releases the buffer's memory, which clear() would normally keep
  // for as long as the dead entry stays in conns_.
  std::string().swap(c.in);
  std::string().swap(c.out);
  c.outSent = 0;
}

void ClientLoop::closeConnection(size_t index) {
  if (index < conns_.size()) drop(index, false);
}

void ClientLoop::closeAll() {
  for (size_t i = 0; i < conns_.size(); ++i) drop(i, false);
}

void ClientLoop::send(size_t index, const std::string& bytes) {
  Conn& c = conns_[index];
  if (c.fd < 0) return;
  // New bytes go behind those still unsent, which keeps frames whole and in order.
  c.out += bytes;
  flush(index);
}

void ClientLoop::flush(size_t index) {
  Conn& c = conns_[index];
  // Bounded: each send moves bytes or ends the loop.
  for (int step = 0; step < 64 && c.outSent < c.out.size(); ++step) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // process.
    const ssize_t n = ::send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outSent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    drop(index, true);
    return;
  }
  // Sent bytes are cut from the front only after 64 KiB of them, so a partial send does not shift
  // the rest of the buffer each time.
  if (c.outSent >= c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  } else if (c.outSent >= 64 * 1024) {
    c.out.erase(0, c.outSent);
    c.outSent = 0;
  }
  setWriting(index, !c.out.empty());
}

void ClientLoop::onConnected(size_t index) {
  Conn& c = conns_[index];
  int error = 0;
  socklen_t length = sizeof error;
  // Writability says that the connect has ended, not that it worked; SO_ERROR holds the outcome.
  if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    if (opening_) ++opening_->failed;
    drop(index, false);
    return;
  }
  c.state = State::kAwaitHello;
  std::string frame = hello_.frame;
  if (hello_.numbered && frame.size() >= kHashAt + 4) std::memcpy(&frame[kHashAt], &c.number, 4);
  send(index, frame);
  // The state is tested again because send() may have dropped the connection and already released
  // its slot. No entry goes into answerMicros here, as there was no answer to time.
  if (!hello_.awaitAnswer && c.state == State::kAwaitHello) {
    c.state = State::kReady;
    --waiting_;
    inflight_.fetch_sub(1);
    if (opening_) {
      ++opening_->answered;
      opening_->lastAnswerNs = nowNs();
    }
  }
}

void ClientLoop::onReadable(size_t index) {
  char buffer[65536];
  // Bounded: a few reads a wake-up; the rest comes at the next one (level-triggered).
  for (int step = 0; step < 16; ++step) {
    Conn& c = conns_[index];
    if (c.fd < 0) return;
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop(index, true);
      return;
    }
    if (n < 0) break;
    c.in.append(buffer, static_cast<size_t>(n));
    // A short read means the socket was most likely drained, which saves a further recv call that
    // would return EAGAIN.
    if (static_cast<size_t>(n) < sizeof buffer) break;
  }
  size_t at = 0;
  for (;;) {
    Conn& c = conns_[index];
    if (c.state == State::kDead) return;
    if (c.in.size() - at < 5) break;
    uint32_t length = 0;
    std::memcpy(&length, c.in.data() + at + 1, 4);
    // The length covers the opcode, so 0 is invalid and would make length - 1 wrap below. A frame
    // of length 5 takes 10 bytes: 5 of header, the opcode, and 4 of fields.
    if (static_cast<uint8_t>(c.in[at]) != kFrameMarker || length == 0 || length > kLargestBody) {
      ++badFrames_;
      drop(index, false);
      return;
    }
    if (c.in.size() - at < 5 + static_cast<size_t>(length)) break;
    const size_t frameAt = at;
    at += 5 + static_cast<size_t>(length);
    onFrame(index, static_cast<uint8_t>(c.in[frameAt + 5]), c.in.data() + frameAt + 6, length - 1);
  }
  Conn& c = conns_[index];
  // Complete frames are removed in one go after the loop, and a partial one stays at the front for
  // the next read.
  if (c.state != State::kDead) c.in.erase(0, at);
}

// fields points into the connection's input buffer, which drop() frees, so it must not be used
// after a send.
void ClientLoop::onFrame(size_t index, uint8_t opcode, const char* fields, size_t length) {
  Conn& c = conns_[index];
  if (c.state == State::kAwaitHello) {
    if (opcode != hello_.answer) return;
    c.state = State::kReady;
    --waiting_;
    inflight_.fetch_sub(1);
    if (opening_) {
      const int64_t now = nowNs();
      ++opening_->answered;
      opening_->lastAnswerNs = now;
      opening_->answerMicros.push_back(static_cast<double>(now - c.startedNs) / 1000.0);
    }
    return;
  }
  // An answer must match both opcode and prefix before it settles the oldest pending request.
  if (c.pending.empty() || opcode != request_.answer || length < request_.prefix.size() ||
      std::memcmp(fields, request_.prefix.data(), request_.prefix.size()) != 0)
    return;  // welcome texts, status broadcasts: read and dropped
  const int64_t now = nowNs();
  const int64_t at = c.pending.front();
  c.pending.pop_front();
  --outstanding_;
  if (traffic_) {
    traffic_->samples.push_back({at, static_cast<double>(now - at) / 1000.0});
    traffic_->lastNs = now;
  }
  // This is what keeps a closed loop going: each answer triggers the next request until untilNs_
  // passes, after which answers still drain but nothing new is sent.
  if (mode_ == Mode::kClosed && now < untilNs_ && !loadInterrupted()) sendRequest(index, now);
}

void ClientLoop::sendRequest(size_t index, int64_t atNs) {
  Conn& c = conns_[index];
  // Recorded before sending, so that if the send drops the connection, drop() counts this request
  // as unanswered.
  c.pending.push_back(atNs);
  ++outstanding_;
  if (traffic_) ++traffic_->sent;
  send(index, request_.frame);
}

void ClientLoop::pump(int64_t timeoutNs) {
  epoll_event events[kEventsPerWait];
  timespec wait{};
  timeoutNs = std::max<int64_t>(0, timeoutNs);
  wait.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
  wait.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
  // The timespec gives waits finer than a millisecond, which openLoop's pacing needs. On an error
  // n is -1 and no event is handled.
  const int n = ::epoll_pwait2(epoll_, events, kEventsPerWait, &wait, nullptr);
  for (int i = 0; i < n; ++i) {
    const size_t index = static_cast<size_t>(events[i].data.u64);
    // Skips an event whose connection has been closed since it was registered.
    if (index >= conns_.size() || conns_[index].fd < 0) continue;
    const uint32_t what = events[i].events;
    if (conns_[index].state == State::kConnecting) {
      if (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(index);
      continue;
    }
    if (what & (EPOLLIN | EPOLLERR | EPOLLHUP)) onReadable(index);
    if ((what & EPOLLOUT) && conns_[index].fd >= 0) flush(index);
  }
}

// ---- phases ----

OpenResult ClientLoop::open(int count, uint32_t firstNumber, const HelloPlan& hello,
                            Clock::time_point deadline) {
  OpenResult result;
  hello_ = hello;
  opening_ = &result;
  waiting_ = 0;
  conns_.reserve(conns_.size() + static_cast<size_t>(count));
  const int64_t deadlineNs = toNs(deadline);
  int started = 0;
  // Bounded by the number of connects (one per connection) and the deadline.
  while (running(deadlineNs)) {
    while (started < count && !result.descriptorsOut) {
      if (inflight_.fetch_add(1) >= window_) {
        inflight_.fetch_sub(1);
        break;
      }
      if (!startConnect(firstNumber + static_cast<uint32_t>(started))) {
        inflight_.fetch_sub(1);
        result.descriptorsOut = true;
        break;
      }
      ++started;
    }
    if (waiting_ == 0 && (started >= count || result.descriptorsOut)) break;
    // Short waits while the window is held by other loops.
    pump(waiting_ > 0 ? std::min<int64_t>(10000000, deadlineNs - nowNs()) : 200000);
  }
  result.timedOut = waiting_ > 0 || (started < count && !result.descriptorsOut);
  for (size_t i = 0; i < conns_.size(); ++i)
    if (conns_[i].state == State::kConnecting || conns_[i].state == State::kAwaitHello) drop(i, false);
  opening_ = nullptr;
  return result;
}

void ClientLoop::idle(Clock::time_point until) {
  const int64_t untilNs = toNs(until);
  while (running(untilNs)) pump(std::min<int64_t>(100000000, untilNs - nowNs()));
}

TrafficResult ClientLoop::finishTraffic(Clock::time_point drainUntil) {
  const int64_t drainNs = toNs(drainUntil);
  while (outstanding_ > 0 && running(drainNs)) pump(std::min<int64_t>(10000000, drainNs - nowNs()));
  TrafficResult& result = *traffic_;
  // Requests unanswered at the deadline are given up; their connections stay open.
  for (Conn& c : conns_) {
    result.unanswered += c.pending.size();
    result.unansweredAtNs.insert(result.unansweredAtNs.end(), c.pending.begin(), c.pending.end());
    c.pending.clear();
  }
  outstanding_ = 0;
  mode_ = Mode::kQuiet;
  // traffic_ points at a local of the calling phase, so the result is moved out and the pointer
  // cleared before that local goes away.
  TrafficResult out = std::move(result);
  traffic_ = nullptr;
  return out;
}

TrafficResult ClientLoop::closedLoop(int active, const RequestPlan& request, Clock::time_point until,
                                     Clock::time_point drainUntil) {
  TrafficResult result;
  request_ = request;
  traffic_ = &result;
  mode_ = Mode::kClosed;
  untilNs_ = toNs(until);
  result.firstNs = nowNs();
  int started = 0;
  // Starts one request per chosen connection; onFrame sends the later ones.
  for (size_t i = 0; i < conns_.size() && started < active; ++i) {
    if (conns_[i].state != State::kReady) continue;
    sendRequest(i, nowNs());
    ++started;
  }
  while (running(untilNs_)) pump(std::min<int64_t>(10000000, untilNs_ - nowNs()));
  return finishTraffic(drainUntil);
}

TrafficResult ClientLoop::openLoop(double rate, int active, const RequestPlan& request,
                                   Clock::time_point until, Clock::time_point drainUntil) {
  TrafficResult result;
  request_ = request;
  traffic_ = &result;
  mode_ = Mode::kOpen;
  untilNs_ = toNs(until);
  std::vector<size_t> senders;
  for (size_t i = 0; i < conns_.size() && static_cast<int>(senders.size()) < active; ++i)
    if (conns_[i].state == State::kReady) senders.push_back(i);
  if (senders.empty() || rate <= 0) return finishTraffic(drainUntil);
  const double intervalNs = 1e9 / rate;
  const int64_t startNs = nowNs();
  result.firstNs = startNs;
  uint64_t k = 0;
  int64_t dueNs = startNs;
  // Bounded by the deadline: requests are due at a fixed pace until it.
  while (running(untilNs_)) {
    const int64_t now = nowNs();
    for (int burst = 0; dueNs <= now && dueNs < untilNs_ && burst < 4096; ++burst) {
      const size_t index = senders[k % senders.size()];
      if (conns_[index].state == State::kReady) {
        result.sendLagMicros.push_back(static_cast<double>(now - dueNs) / 1000.0);
        sendRequest(index, dueNs);
      }
      ++k;
      dueNs = startNs + static_cast<int64_t>(static_cast<double>(k) * intervalNs);
    }
    // A wait shorter than a wake-up costs is spun (polled without sleeping), so the
    // tool's own lateness stays out of the figures.
    const int64_t waitNs = std::min(dueNs, untilNs_) - nowNs();
    pump(waitNs < kSpinBelowNs ? 0 : waitNs - kSpinBelowNs);
  }
  return finishTraffic(drainUntil);
}

bool ClientLoop::exchange(size_t index, const std::string& frames, const RequestPlan& request,
                          Clock::time_point deadline) {
  if (index >= conns_.size() || conns_[index].state != State::kReady) return false;
  TrafficResult result;
  request_ = request;
  traffic_ = &result;
  mode_ = Mode::kQuiet;
  send(index, frames);
  // Skipped if sending the frames lost the connection; there is then no sample, and the result is
  // false.
  if (conns_[index].state == State::kReady) sendRequest(index, nowNs());
  TrafficResult done = finishTraffic(deadline);
  return done.samples.size() == 1 && done.unanswered == 0;
}

}  // namespace load
