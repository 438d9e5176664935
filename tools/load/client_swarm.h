// ClientSwarm: many non-blocking client connections to one server on the loopback
// address, all driven by one epoll loop on the calling thread. It opens connections
// while at most a window of them wait for their first answer (the ID after a login,
// or the room list after one list-rooms request), keeps them idle, publishes one file,
// and runs rounds of sources requests (0x19) in which every active client sends its
// next request as soon as the previous answer came. Every loop is bounded by a count
// and a deadline. Owned and used by one thread.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Set from a signal handler (SIGINT, SIGTERM): every loop of the swarm ends at once,
// as at its deadline, so the run can still stop the server it started.
void interruptLoad();
bool loadInterrupted();

class ClientSwarm {
 public:
  using Clock = std::chrono::steady_clock;

  struct OpenReport {
    int answered = 0;             // connections the server answered (in this call)
    int failed = 0;               // connects that failed
    int closed = 0;               // connections the server closed before answering
    bool descriptorsOut = false;  // a socket could not be made (descriptor limit)
    bool timedOut = false;
    double seconds = 0;                // from the first connect to the last answer
    std::vector<double> answerMicros;  // connect start to first answer, each connection
  };

  struct RoundTripReport {
    int answered = 0;
    int lost = 0;  // requests whose connection closed before the answer
    bool timedOut = false;
    double seconds = 0;
    std::vector<double> micros;  // one round trip per answered request
  };

  // login: log every connection in; otherwise each sends one list-rooms request.
  ClientSwarm(const std::string& host, uint16_t port, bool login);
  ~ClientSwarm();

  // The epoll set and the closed port announced at login; false with a reason.
  bool prepare(std::string& error);

  // Opens connections until `total` of all the swarm's connections were answered,
  // with at most window waiting for their first answer at a time.
  OpenReport open(int total, int window, Clock::time_point deadline);
  // Reads (and drops) whatever the server sends until `until`.
  void idle(Clock::time_point until);
  // Has the first live connection offer one file with this hash and waits until a
  // sources request for it is answered.
  bool publish(const uint8_t* hash, Clock::time_point deadline);
  // The first `active` live connections each send `requests` sources requests for
  // hash, one after the other, all at once.
  RoundTripReport roundTrips(int active, int requests, const uint8_t* hash, Clock::time_point deadline);

  // Connections that were answered and are still open.
  int live() const;
  // Connections the server closed (at any time).
  int closedByServer() const { return closedByServer_; }
  int protocolErrors() const { return protocolErrors_; }
  uint16_t announcedPort() const { return refusedPort_; }

  ClientSwarm(const ClientSwarm&) = delete;
  ClientSwarm& operator=(const ClientSwarm&) = delete;

 private:
  enum class State { kConnecting, kAwaitHello, kReady, kAwaitSources, kDead };
  struct Client {
    int fd = -1;
    State state = State::kConnecting;
    bool writing = false;  // EPOLLOUT wanted
    bool record = true;    // record the round trips of this client's requests
    int requestsLeft = 0;
    Clock::time_point started;
    std::string in;
    std::string out;
    size_t outSent = 0;
  };

  bool startConnect();
  // One epoll_wait of at most timeoutMs and the handling of what it reported.
  void pump(int timeoutMs);
  void onConnected(uint32_t index);
  void onReadable(uint32_t index);
  void flush(uint32_t index);
  void queueFrame(uint32_t index, uint8_t opcode, const std::string& fields);
  void sendSourcesRequest(uint32_t index);
  void onFrame(uint32_t index, uint8_t opcode, const std::string& fields);
  void drop(uint32_t index, bool byServer);
  void setWriting(uint32_t index, bool writing);
  std::string helloFrameFields(uint32_t index);

  sockaddr_in server_{};
  bool login_;
  int epoll_ = -1;
  int refusedSocket_ = -1;  // bound, never listening: the announced port refuses
  uint16_t refusedPort_ = 0;
  std::vector<Client> clients_;
  std::string sourcesHash_;

  // Counters of the phase running.
  int waitingHello_ = 0;
  int answeredHello_ = 0;
  int failedConnects_ = 0;
  int closedBeforeHello_ = 0;
  int closedByServer_ = 0;
  int protocolErrors_ = 0;
  int pendingRequests_ = 0;
  int answeredRequests_ = 0;
  int lostRequests_ = 0;
  Clock::time_point lastHello_;
  std::vector<double>* helloSamples_ = nullptr;
  std::vector<double>* requestSamples_ = nullptr;
};
