/*
 * Shares one swarm between a stepping thread and its caller. start() prepares and logs in the
 * probe before the thread exists, so it takes no lock. From then on each step, take() and alive()
 * hold lock_, and stop() joins the thread before it touches the swarm again.
 */
#include "tools/load/probe_thread.h"

ProbeThread::ProbeThread(const std::string& host, uint16_t port) : swarm_(host, port, 1, 1) {}

ProbeThread::~ProbeThread() { halt(); }

bool ProbeThread::start(uint32_t probeFirst, uint32_t probeCount, const std::string& word,
                        IndexSwarm::Clock::time_point deadline, std::string& error) {
  if (!swarm_.prepare(error)) return false;
  if (!swarm_.startProbe(probeFirst, probeCount, word, deadline, error)) return false;
  thread_ = std::thread([this] {
    // Each step waits a few milliseconds at most, so a stop or a take is seen soon.
    while (!stopping_.load()) {
      std::lock_guard<std::mutex> guard(lock_);
      swarm_.step(IndexSwarm::Clock::now() + std::chrono::milliseconds(2));
    }
  });
  return true;
}

IndexSwarm::ProbeSamples ProbeThread::take() {
  std::lock_guard<std::mutex> guard(lock_);
  return swarm_.takeProbeSamples();
}

bool ProbeThread::alive() {
  std::lock_guard<std::mutex> guard(lock_);
  return swarm_.probeAlive();
}

// Runs from both stop() and the destructor. The joinable test lets it be repeated, or called when
// start() failed before making the thread.
void ProbeThread::halt() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void ProbeThread::stop(IndexSwarm::Clock::time_point deadline) {
  halt();
  swarm_.stopProbe(deadline);
}
