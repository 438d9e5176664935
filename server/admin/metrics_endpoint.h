// MetricsEndpoint: a small HTTP server on one address, 127.0.0.1 unless told otherwise
// (settings metricsPort and metricsListenIP), that
// answers "GET /metrics" with the metrics registry and the gauges read at that moment,
// in the Prometheus text format. It runs on a thread of its own (a Task), outside the
// socket pool, and reads the request heads of up to kMostCallers connections at once,
// one request a connection: the head may take at most kMaxRequestBytes and the whole
// connection at most the deadline (kDeadlineMs); a connection whose head is whole is
// answered and closed at once, so callers that trickle their heads delay nobody.
// Anything but GET /metrics gets 404; a peer that has not finished its request head by
// the deadline is closed unanswered, and so is the oldest when more call than it holds.
// The main thread makes it, calls listen() and start(), and stop() at shutdown; the
// endpoint owns its listening socket.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/core/server_metrics.h"
#include "server/tasks/task.h"

class i4_socket;

class MetricsEndpoint : public Task {
 public:
  static constexpr size_t kMaxRequestBytes = 4096;
  // Connections whose request heads are read at once.
  static constexpr size_t kMostCallers = 64;
  static constexpr int kDeadlineMs = 3000;
  // Longest wait for a caller before the loop looks at a stop request again.
  static constexpr int kAcceptWaitMs = 100;
  // How long the endpoint rests after an accept failed (no descriptors, no memory).
  static constexpr int kAcceptPauseMs = 500;
  // After the answer: how long, and for how many bytes, the peer's close is waited for.
  static constexpr int kLingerMs = 500;
  static constexpr size_t kMaxDrainBytes = 65536;

  // text gives the metrics text at each request (by default the process's registry
  // rendered with readServerGauges()); deadlineMs bounds each connection.
  explicit MetricsEndpoint(int32_t port, std::function<std::string()> text = nullptr,
                           int deadlineMs = kDeadlineMs);
  ~MetricsEndpoint() override;

  // The address listen() binds, as in sin_addr.s_addr (0: every interface); before
  // listen().
  void setAddress(uint32_t address) { address_ = address; }
  // Opens the listening socket on the address and port. On failure prints (when report
  // is true) the lines naming the port and the system's reason (also on standard error
  // with the console off) and gives false.
  bool listen(bool report = true);
  // The port listened on (the one given).
  int32_t port() const { return port_; }
  // One wait for callers and for the heads of those waiting; each whole head is
  // answered (the endpoint's thread).
  void run() override;

  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

 private:
  // A connection whose request head is being read.
  struct Caller {
    std::unique_ptr<i4_socket> socket;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
  };
  // Takes every caller waiting in the listening socket's queue.
  void acceptCallers();
  // Reads what the caller sent; true once its head is whole (or can grow no more, or the
  // peer ended it).
  bool readMore(Caller& caller);
  // Answers the head and closes the connection.
  void answer(Caller& caller);

  int32_t port_;
  uint32_t address_ = 0x0100007f;  // 127.0.0.1
  std::vector<Caller> callers_;    // the endpoint's thread only
  std::function<std::string()> text_;
  int deadlineMs_;
  std::unique_ptr<i4_socket> socket_;
};

// The whole answer (status line, headers, body) to a request head: 200 with
// "Content-Type: text/plain; version=0.0.4" and the text metricsText gives for
// "GET /metrics HTTP/1.x" (a query after the path is ignored), 404 for anything else.
// metricsText is called only for the 200.
std::string metricsAnswer(const std::string& head, const std::function<std::string()>& metricsText);

// The gauges of the running server: client connections by ID kind (client table),
// files and distinct files and the index's memory (file index), the resident memory
// of the process and the uptime. Takes the client-list lock, then the index lock
// shared, each briefly. Any thread.
ServerMetrics::Gauges readServerGauges();
