#include "tools/load/reference_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tools/load/echo_reference.h"
#include "tools/load/process_probe.h"

namespace {

// The child's loops, for its signal handler (made before the handler is armed).
constexpr int kMostLoops = 64;
EchoReference* childLoops[kMostLoops] = {};

void onChildSignal(int) {
  for (EchoReference* loop : childLoops)
    if (loop != nullptr) loop->stop();
}

// Closes every descriptor from 3 up except the two given.
void closeAllBut(int a, int b) {
  // With 7 and 5 given, this closes 3 to 4, then 6, then 8 and up; the guards skip empty ranges,
  // which close_range rejects.
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0u, 0);
}

}  // namespace

bool ReferenceProcess::start(std::string& error, int threads) {
  if (pid_ > 0) return true;
  threads = std::clamp(threads, 1, kMostLoops);
  EchoReference reference;
  if (!reference.open(error, 0, threads > 1)) return false;
  port_ = reference.port();
  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    closeAllBut(reference.listenerFd(), reference.epollFd());
    // The other loops join the port in the child, after the inherited descriptors went.
    std::vector<std::unique_ptr<EchoReference>> others;
    childLoops[0] = &reference;
    for (int i = 1; i < threads; ++i) {
      others.push_back(std::make_unique<EchoReference>());
      std::string ignored;
      if (!others.back()->open(ignored, port_, true)) ::_exit(1);
      childLoops[i] = others.back().get();
    }
    struct sigaction action {};
    action.sa_handler = onChildSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (::getppid() == 1) ::_exit(0);  // the tool ended before the signal was armed
    std::vector<std::thread> loops;
    for (auto& other : others) loops.emplace_back([loop = other.get()] { loop->serve(); });
    reference.serve();
    for (std::thread& loop : loops) loop.join();
    ::_exit(0);
  }
  return true;  // the parent's copies of the descriptors close with `reference`
}

void ReferenceProcess::stop() {
  if (pid_ <= 0) return;
  stopChildProcess(pid_, 5000);
  pid_ = -1;
}
