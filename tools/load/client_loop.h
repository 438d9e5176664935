// ClientLoop: one thread's share of ombrix-load's client connections, driven by its own
// epoll loop. It opens connections (at most a window of them, shared by every loop of the
// run, waiting for their first answer), then sends requests in one of two ways: closed
// loop (each active connection sends its next request when its answer came) or open
// loop (requests at a steady pace whatever the answers, each timed from the moment it
// was scheduled, so a slow answer never delays the clock). Requests of one connection
// are answered in order, so each answer settles the oldest request outstanding.
// The target is the server or the echo reference: only the opcodes that answer differ.
// A loop is used by one thread at a time (its thread during a phase, the caller between
// phases); only the shared window is touched by several.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace load {

// Steady-clock nanoseconds, the time base of every sample.
int64_t nowNs();

// The loopback address a connection numbered n connects from when it needs an address
// of its own: 127.96.0.1 onwards, the last number never 0 (an address read as the server's
// ID must be above the low IDs).
in_addr ownLoopbackAddress(uint32_t n);

struct LoadTarget {
  sockaddr_in address{};
  bool echo = false;  // the echo reference: every frame comes back as it went
};

// The first frame of every connection and what answers it.
struct HelloPlan {
  std::string frame;        // a whole frame (a login, or a list-rooms request)
  uint8_t answer = 0;       // the opcode of its answer
  bool numbered = false;    // the frame's first four body bytes after the opcode (a login's
                            // user hash) become the connection's number
  bool ownAddress = false;  // connect from ownLoopbackAddress(number)
  bool awaitAnswer = true;  // false: counted as open once the frame is sent
};

// A request and how its answer is known: its opcode and the first bytes of its fields.
struct RequestPlan {
  std::string frame;
  uint8_t answer = 0;
  std::string prefix;
};

// One answered request: when it was scheduled (open loop) or sent (closed loop), and
// how long its answer took from then.
struct Sample {
  int64_t atNs = 0;
  double micros = 0;
};

struct OpenResult {
  int answered = 0;  // connections that got their first answer (or were sent it)
  int failed = 0;    // connects that failed
  int closed = 0;    // closed by the target before answering
  bool descriptorsOut = false;
  bool timedOut = false;
  int64_t firstConnectNs = 0;
  int64_t lastAnswerNs = 0;
  std::vector<double> answerMicros;  // connect start to first answer
};

struct TrafficResult {
  std::vector<Sample> samples;
  std::vector<double> sendLagMicros;  // open loop: how late each request went out
  uint64_t sent = 0;
  uint64_t unanswered = 0;              // still outstanding at the drain deadline, or lost with a connection
  int64_t firstNs = 0, lastNs = 0;      // the first send and the last answer
  std::vector<int64_t> unansweredAtNs;  // when each unanswered request was scheduled or sent
};

class ClientLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // inflight and window: the connections of all loops waiting for their first answer,
  // and the most that may.
  ClientLoop(const LoadTarget& target, std::atomic<int>& inflight, int window);
  ~ClientLoop();

  bool prepare(std::string& error);

  // Opens `count` more connections numbered firstNumber onwards.
  OpenResult open(int count, uint32_t firstNumber, const HelloPlan& hello, Clock::time_point deadline);
  // The first `active` open connections each send `request`, the next one when its answer
  // came, until `until`; answers are awaited until drainUntil.
  TrafficResult closedLoop(int active, const RequestPlan& request, Clock::time_point until,
                           Clock::time_point drainUntil);
  // `rate` requests a second spread over the first `active` open connections in turn,
  // from now until `until`; answers are awaited until drainUntil.
  TrafficResult openLoop(double rate, int active, const RequestPlan& request, Clock::time_point until,
                         Clock::time_point drainUntil);
  // Sends `frames` on connection `index` and waits until `request` (sent after them) is
  // answered; false at the deadline or when the connection closed.
  bool exchange(size_t index, const std::string& frames, const RequestPlan& request,
                Clock::time_point deadline);
  // Reads (and drops) what arrives until `until`.
  void idle(Clock::time_point until);
  void closeConnection(size_t index);
  void closeAll();

  int live() const;
  size_t size() const { return conns_.size(); }
  int closedByTarget() const { return closedByTarget_; }
  int badFrames() const { return badFrames_; }

  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

 private:
  enum class State : uint8_t { kConnecting, kAwaitHello, kReady, kDead };
  enum class Mode : uint8_t { kQuiet, kClosed, kOpen };
  struct Conn {
    int fd = -1;
    State state = State::kConnecting;
    bool writing = false;
    uint32_t number = 0;
    int64_t startedNs = 0;
    std::string in;
    std::string out;
    size_t outSent = 0;
    std::deque<int64_t> pending;  // times of the requests awaiting their answers, oldest first
  };

  bool startConnect(uint32_t number);
  void pump(int64_t timeoutNs);
  void onConnected(size_t index);
  void onReadable(size_t index);
  void onFrame(size_t index, uint8_t opcode, const char* fields, size_t length);
  void send(size_t index, const std::string& bytes);
  void flush(size_t index);
  void setWriting(size_t index, bool writing);
  void drop(size_t index, bool byTarget);
  void sendRequest(size_t index, int64_t atNs);
  TrafficResult finishTraffic(Clock::time_point drainUntil);

  LoadTarget target_;
  std::atomic<int>& inflight_;
  int window_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  HelloPlan hello_;
  RequestPlan request_;
  Mode mode_ = Mode::kQuiet;
  int64_t untilNs_ = 0;

  // Counters of the phase running.
  int waiting_ = 0;
  OpenResult* opening_ = nullptr;
  TrafficResult* traffic_ = nullptr;
  uint64_t outstanding_ = 0;
  int closedByTarget_ = 0;
  int badFrames_ = 0;
};

}  // namespace load
