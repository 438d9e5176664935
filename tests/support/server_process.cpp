#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll() takes a negative timeout as "wait without limit".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Binds (without address reuse) to see whether the port is free on all addresses.
bool portFree(int port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Claims port for this test process until it ends, by a lock on a file named for it:
// test processes run side by side, and a port found free here is bound by the server
// only later, a window in which another process could find it free too (its server
// then fails to listen and the test talks to ours). False when another process holds
// the claim; true when no claim can be made at all (the check alone then decides).
bool claimPort(int port) {
  // Set up once per process. The result of mkdir is ignored because the directory usually exists
  // already from an earlier run.
  static const std::string directory = [] {
    const std::string path = "/tmp/ombrix-test-ports";
    ::mkdir(path.c_str(), 0777);
    return path;
  }();
  const std::string path = directory + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  // The lock belongs to this one open of the file, so a second claim of the same port within this
  // process is refused as well. Close-on-exec keeps a started server from holding the lock after
  // the test process ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Kept open, so held, until the process ends.
  static std::vector<int>* held = new std::vector<int>;
  held->push_back(fd);
  return true;
}

}  // namespace

int pickFreePortTriple() {
  std::random_device seed;
  std::mt19937 random(seed());
  // Stays below 32768, where Linux by default starts handing out ports for outgoing connections;
  // the highest port used is 32000 + 4.
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = range(random);
    // Claims come after all three checks, so a port in use is not claimed for nothing. If a later
    // claim fails, the earlier ones stay held until the process ends, and the next attempt draws a
    // new port.
    if (portFree(port, SOCK_STREAM) && portFree(port + 2, SOCK_STREAM) && portFree(port + 4, SOCK_DGRAM) &&
        claimPort(port) && claimPort(port + 2) && claimPort(port + 4))
      return port;
  }
  throw std::runtime_error("no free ports");
}

int pickFreeTcpPort(const std::vector<int>& avoid) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = range(random);
    bool taken = false;
    for (int other : avoid) taken = taken || other == port;
    if (!taken && portFree(port, SOCK_STREAM) && claimPort(port)) return port;
  }
  throw std::runtime_error("no free port");
}

ServerProcess::ServerProcess(const std::string& binary) : binary_(binary) {
  port_ = pickFreePortTriple();
  adminPort_ = port_ + 2;
}

ServerProcess::~ServerProcess() {
  // A server still running gets 5 seconds to end on SIGTERM before SIGKILL.
  if (running()) {
    signal(SIGTERM);
    if (waitExit(5000) < 0) kill();
  }
  closeInput();
  if (stdout_ >= 0) ::close(stdout_);
  if (stderr_ >= 0) ::close(stderr_);
}

void ServerProcess::writeSettings(const std::string& extraLines) {
  writeRawSettings("[server]\nport=" + std::to_string(port_) + "\nadminPort=" + std::to_string(adminPort_) +
                   "\n" + extraLines);
}

void ServerProcess::writeRawSettings(const std::string& contents) { dir_.write("ombrix.ini", contents); }

void ServerProcess::removeSettings() { ::unlink(dir_.path("ombrix.ini").c_str()); }

bool ServerProcess::start() {
  if (pid_ > 0) return false;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;

  // Everything the child needs is made before fork: only exec-safe calls follow.
  std::string registry = "OMBRIX_REGISTRY=" + dir_.path("registry.ini");
  std::vector<std::string> environment;
  // A service manager's variables of the test's own environment (a test run from a
  // unit) would change where the server prints; a test sets them when it means to.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("OMBRIX_REGISTRY=", 0) != 0 && entry.rfind("JOURNAL_STREAM=", 0) != 0 &&
        entry.rfind("NOTIFY_SOCKET=", 0) != 0)
      environment.push_back(entry);
  }
  environment.push_back(registry);
  for (const std::string& extra : extraEnvironment_) environment.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string directory = dir_.path();
  std::vector<char*> argv{binary_.data()};
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (addressSpaceLimit_ != 0) {
      rlimit cap{addressSpaceLimit_, addressSpaceLimit_};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  pid_ = child;
  status_ = -1;
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  setNonBlocking(stdout_);
  setNonBlocking(stderr_);
  return true;
}

bool ServerProcess::reap(int options) {
  // True means "no child left", which includes one never started or already reaped.
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, options);
  // Covers both 0 (still running, with WNOHANG) and -1 (waitpid failed).
  if (done != pid_) return false;
  // An exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return true;
}

bool ServerProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

void ServerProcess::pump(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int* pipes[2] = {&stdout_, &stderr_};
  std::string* buffers[2] = {&out_, &err_};
  while (stdout_ >= 0 || stderr_ >= 0) {
    // poll() skips entries whose descriptor is -1, so a closed pipe can stay in the array.
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (::poll(fds, 2, msLeft(deadline)) <= 0) return;
    bool gotAny = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is read too: data may still be in the pipe, and only a read of 0 bytes shows that
      // it is drained.
      if (*pipes[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(*pipes[i], buffer, sizeof(buffer));
      if (n > 0) {
        buffers[i]->append(buffer, static_cast<size_t>(n));
        gotAny = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(*pipes[i]);  // the server closed its end
        *pipes[i] = -1;
      }
    }
    // Data came: take what else is there already, then hand it to the caller.
    if (gotAny) deadline = Clock::now();
  }
}

std::string ServerProcess::output() {
  pump(0);
  return out_;
}

std::string ServerProcess::errors() {
  pump(0);
  return err_;
}

bool ServerProcess::waitForOutput(const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searches all output since the object was made, so text that came before this call also
    // counts.
    if (out_.find(text) != std::string::npos) return true;
    // Once standard output is closed the text cannot come any more, so the wait ends early.
    if (stdout_ < 0 || msLeft(deadline) == 0) return false;
    pump(msLeft(deadline) < 50 ? msLeft(deadline) : 50);
  }
}

std::string ServerProcess::collectOutput(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while ((stdout_ >= 0 || stderr_ >= 0) && msLeft(deadline) > 0) pump(msLeft(deadline));
  return out_;
}

bool ServerProcess::writeInput(const std::string& text) {
  if (stdin_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    // A write may be interrupted or take only part of the text; the loop goes on from done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ServerProcess::closeInput() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

bool ServerProcess::waitListening(int port, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    // running() also reaps, so a server that ended at start stops the wait at once instead of
    // using up the timeout.
    if (msLeft(deadline) == 0 || !running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ServerProcess::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

int ServerProcess::waitExit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Reading while waiting matters: a server blocked on a full pipe could not exit.
    pump(10);
    if (reap(WNOHANG)) {
      // Picks up the last output written before the end.
      pump(100);
      return status_;
    }
    if (msLeft(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Waits without a limit, which is fine here because SIGKILL cannot be caught or ignored.
  reap(0);
}
