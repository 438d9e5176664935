// IndexSwarm: client connections that fill the server's file index and churn it, all
// driven by one epoll loop on the calling thread. Publishers log in with high IDs:
// each connects from a loopback address of its own (127.64.0.1 onwards) and listens
// there on its announced port while it logs in, so the server's reachability test
// succeeds; they offer records of the load corpus (load_corpus.h), as many
// offers in flight as the socket takes, and then confirm with a sources request for
// their last record (the server handles one connection's frames in order, so its
// answer means every offer was taken). A probe client (a low ID: its announced port
// is closed) sends a search and a sources request in turn, the next as soon as the
// previous was answered (churn and soak run it in a swarm of its own, on a thread of
// its own: ProbeThread). The server's file count is read with its UDP status query
// (0x96/0x97) from inside the same loop. Every loop is bounded by a deadline. Owned
// and used by one thread at a time.
#pragma once
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class IndexSwarm {
 public:
  using Clock = std::chrono::steady_clock;

  // Publishers that ended before their work was done, by cause.
  struct Failures {
    int connect = 0;         // the connect (or its socket) failed
    int listener = 0;        // no listener on the announced port
    int closedBeforeId = 0;  // closed by the server before the ID came
    int closedAfterId = 0;   // closed by the server later
    int protocol = 0;        // a frame that does not parse
    int givenUp = 0;         // still unfinished at the deadline
    std::string lastError;   // of the last failed connect
    int total() const { return connect + listener + closedBeforeId + closedAfterId + protocol + givenUp; }
    // "3 connects failed (Connection timed out), 1 closed by the server after its ID"
    std::string describe() const;
  };

  struct LoginReport {
    int loggedIn = 0;  // publishers whose ID came
    int highIds = 0;   // of them, with their own address as their ID
    Failures failures;
    bool timedOut = false;
    double seconds = 0;
  };

  struct FillReport {
    uint32_t offers = 0;
    int confirmed = 0;             // publishers whose confirming sources answer came
    int publishers = 0;            // publishers that had offers to make
    double confirmedSeconds = -1;  // from the first offer to the last confirmation
    double countSeconds = -1;      // from the first offer to the status count reaching the target
    uint32_t filesSeen = 0;        // the last status count read
    Failures failures;             // of the publishers during the fill
    bool timedOut = false;
  };

  struct ChurnReport {
    int started = 0;
    int completed = 0;  // joined, had their files accepted and left
    Failures failures;
    int lowIds = 0;      // completed with a low ID (their address was still held)
    double seconds = 0;  // from the first connect to the last completion
    bool timedOut = false;
  };

  struct DrainReport {
    double seconds = -1;  // from the end of the cycle to the status count back at the target
    uint32_t files = 0;
    uint32_t clients = 0;
    bool timedOut = false;
  };

  struct ProbeSamples {
    std::vector<double> searchMicros;
    std::vector<double> sourcesMicros;
    int lost = 0;  // requests sent and never answered (connection gone, or the run ended)
    uint32_t fewestResults = UINT32_MAX;
    uint32_t mostResults = 0;
  };

  // window: publishers waiting for their ID at a time; perOffer: records per offer.
  IndexSwarm(const std::string& host, uint16_t port, int window, uint32_t perOffer);
  ~IndexSwarm();

  // The epoll set, the closed port of the probe, the UDP status socket; false with a
  // reason.
  bool prepare(std::string& error);

  // Connects and logs in `count` publishers that stay connected.
  LoginReport loginFillers(int count, Clock::time_point deadline);
  // Has the logged-in fillers offer records first..first+count-1 (offer k to filler
  // k mod fillers) and waits until every filler confirmed and the server's status
  // count reached targetFiles.
  FillReport fill(uint32_t first, uint32_t count, uint32_t targetFiles, Clock::time_point deadline);

  // Connects and logs in the probe (low ID) and sends its first request; the probe
  // asks for the sources of records probeFirst..probeFirst+probeCount-1 and searches
  // for `word`. Its round trips are recorded from then on (takeProbeSamples).
  bool startProbe(uint32_t probeFirst, uint32_t probeCount, const std::string& word,
                  Clock::time_point deadline, std::string& error);
  // The probe's samples since the last call, which starts a new set.
  ProbeSamples takeProbeSamples();
  // Waits for the probe's outstanding answer (its time goes into the samples) and
  // stops it; a request unanswered at the deadline counts as lost.
  void stopProbe(Clock::time_point deadline);
  bool probeAlive() const;

  // One churn round: `clients` new publishers (numbered on from those before), each
  // publishing records first + i*files .. + files-1, confirming, then closing.
  ChurnReport churn(int clients, uint32_t first, uint32_t files, Clock::time_point deadline);
  // Waits (probe still running) until a status answer to a query sent now or later
  // shows at most targetFiles (the leavers' files gone).
  DrainReport drain(uint32_t targetFiles, Clock::time_point deadline);

  // The server's status read now from inside the loop (the probe goes on meanwhile);
  // false when no answer came before the deadline.
  bool status(uint32_t& clients, uint32_t& files, Clock::time_point deadline);

  // With true, each churn client, once its files are confirmed, also searches for the
  // word of setSearchWord (startProbe sets it too) and leaves when the results came.
  void setLeaversSearch(bool search) { leaversSearch_ = search; }
  // The word of the probe's and the leavers' one-word searches.
  void setSearchWord(const std::string& word);
  // One turn of the loop: a status tick and one epoll pass of at most 5 ms (or up to
  // the deadline).
  void step(Clock::time_point deadline);

  // Filling publishers closed after their fill (their files left the index with them).
  int fillersLost() const { return fillersLost_; }

  IndexSwarm(const IndexSwarm&) = delete;
  IndexSwarm& operator=(const IndexSwarm&) = delete;

 private:
  enum class Role : uint8_t { kFiller, kChurner, kProbe };
  enum class State : uint8_t {
    kConnecting,
    kAwaitId,
    kPublishing,
    kAwaitConfirm,
    kAwaitSearch,
    kHolding,
    kDead
  };
  enum class Asked : uint8_t { kNothing, kSearch, kSources };
  struct Peer {
    int fd = -1;
    int listener = -1;  // the announced port, listening until the ID came
    Role role = Role::kFiller;
    State state = State::kDead;
    Asked asked = Asked::kNothing;  // the probe's outstanding request
    bool writing = false;
    uint32_t number = 0;  // publisher number: its address and user hash
    in_addr source{};     // the local address (publishers), else any
    uint16_t announced = 0;
    uint32_t id = 0;
    bool largeFiles = false;  // the ID answer said the server takes files of 4 GiB and more
    // Offers: records first..first+count-1 cut into offers of perOffer; this peer
    // sends offers nextOffer, nextOffer+stride, ... below offerCount.
    uint32_t first = 0, count = 0, nextOffer = 0, stride = 1, offerCount = 0;
    std::string confirmHash;  // the hash of its last record (or the probe's asked hash)
    Clock::time_point started;
    std::string in;
    std::string out;
    size_t outSent = 0;
  };

  uint32_t startPeer(Role role, uint32_t number);
  void pump(int timeoutMs);
  void onConnected(uint32_t index);
  void onReadable(uint32_t index);
  void onListener(uint32_t index);
  void onFrame(uint32_t index, uint8_t opcode, const std::string& fields);
  void onIdAssigned(uint32_t index, const std::string& fields);
  void queueFrame(uint32_t index, uint8_t opcode, const std::string& fields);
  // Sends what is queued, topping a publisher's queue up with its next offers.
  void service(uint32_t index);
  void queueNextOffers(uint32_t index);
  void sendProbeRequest(uint32_t index);
  void closeListener(uint32_t index);
  // Why a peer is closed.
  enum class Why : uint8_t {
    kDone,
    kConnectFailed,
    kListenerFailed,
    kClosedByServer,
    kProtocolError,
    kGivenUp
  };
  // Closes the peer and counts why; the probe's outstanding request is lost.
  void drop(uint32_t index, Why why);
  void setWriting(uint32_t index, bool writing);
  std::string loginFields(uint32_t index);
  void statusTick();
  void onStatusReadable();

  sockaddr_in server_{};
  uint16_t udpPort_ = 0;
  int window_;
  uint32_t perOffer_;
  int epoll_ = -1;
  int udp_ = -1;
  int refusedSocket_ = -1;  // bound, never listening: the probe's announced port
  uint16_t refusedPort_ = 0;
  uint16_t listenPort_ = 0;  // the first port tried for each publisher's listener
  std::vector<Peer> peers_;
  std::vector<uint32_t> freeSlots_, freedThisPass_;
  uint32_t nextPublisher_ = 0;
  std::vector<uint32_t> fillers_;
  uint32_t probe_ = UINT32_MAX;

  // The probe's plan and samples.
  uint32_t probeFirst_ = 0, probeCount_ = 1, probeSent_ = 0;
  bool probeStopping_ = false;
  std::string searchFields_;
  bool leaversSearch_ = false;
  ProbeSamples samples_;

  // Status queries: the values sent recently and when; the last answer.
  std::vector<std::pair<uint32_t, Clock::time_point>> statusSent_;
  Clock::time_point lastStatusSend_{};
  bool statusWanted_ = false;
  bool latestAnswered_ = true;
  Clock::time_point lastAnswerQueriedAt_{};  // when the query of the last answer went out
  Clock::time_point lastAnswerAt_{};
  uint32_t statusClients_ = 0, statusFiles_ = 0;
  bool haveStatus_ = false;

  // Counters of the phase running.
  int awaitingId_ = 0;
  int loggedIn_ = 0, highIds_ = 0, lowIdsDone_ = 0;
  Failures failures_;
  int confirmed_ = 0, completed_ = 0;
  int fillersLost_ = 0;
  uint32_t offersSent_ = 0;
  Clock::time_point lastEvent_{};
};
