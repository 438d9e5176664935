// ProbeThread: the probe client of churn and soak on a thread of its own, with its own
// IndexSwarm and epoll loop, so that its round trips are the server's and not the time
// the churning clients' loop takes to come round to it. The thread steps the probe's
// loop until stopped; the samples are taken from the calling thread under a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/load/index_swarm.h"

class ProbeThread {
 public:
  ProbeThread(const std::string& host, uint16_t port);
  ~ProbeThread();

  // Connects and logs in the probe (see IndexSwarm::startProbe) and starts its thread;
  // false with a reason.
  bool start(uint32_t probeFirst, uint32_t probeCount, const std::string& word,
             IndexSwarm::Clock::time_point deadline, std::string& error);
  // The samples since the last call.
  IndexSwarm::ProbeSamples take();
  bool alive();
  // Ends the thread, then waits for the outstanding answer (see IndexSwarm::stopProbe).
  void stop(IndexSwarm::Clock::time_point deadline);

  ProbeThread(const ProbeThread&) = delete;
  ProbeThread& operator=(const ProbeThread&) = delete;

 private:
  void halt();

  IndexSwarm swarm_;
  std::mutex lock_;  // the swarm, between its thread and the caller
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
