#include "tools/load/server_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tools/load/process_probe.h"

namespace {

// Without SO_REUSEADDR the bind also fails for a TCP port with connections still in TIME_WAIT, so
// such a port counts as taken.
bool portFree(int port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Drawing 20000 needs TCP 20000, TCP 20002 and UDP 20004; the highest port this can touch is
// 32004, below Linux's default ephemeral range, which begins at 32768.
uint16_t pickServerPorts() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = range(random);
    if (portFree(port, SOCK_STREAM) && portFree(port + 2, SOCK_STREAM) && portFree(port + 4, SOCK_DGRAM))
      return static_cast<uint16_t>(port);
  }
  return 0;
}

ServerLauncher::~ServerLauncher() { stop(); }

bool ServerLauncher::start(const LaunchSettings& settings, int timeoutMs, std::string& error) {
  if (::access(settings.binary.c_str(), X_OK) != 0) {
    error = "cannot run the server binary " + settings.binary;
    return false;
  }
  port_ = pickServerPorts();
  if (port_ == 0) {
    error = "no free ports for the server";
    return false;
  }
  char dirTemplate[] = "/tmp/ombrix-load-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    error = std::string("cannot make a directory: ") + std::strerror(errno);
    return false;
  }
  dir_ = dirTemplate;
  {
    std::ofstream ini(dir_ + "/ombrix.ini");
    ini << "[server]\nport=" << port_ << "\nadminPort=" << port_ + 2 << "\nconsole=false\nlogFile=false\n"
        << "maxClients=" << settings.maxClients
        << "\n"
        // The tool's clients all come from loopback addresses, most of them from one, and
        // its idle runs hold connections that never log in.
        << "maxConnectionsPerIP=0\nloginTimeout=0\n"
        // Its corpus holds files of 4 GiB and more.
        << "largeFiles=true\n";
    if (settings.threads > 0) ini << "threads=" << settings.threads << "\n";
    ini << settings.extra;
  }
  const std::string outputFile = dir_ + "/server.out";
  const std::string registry = dir_ + "/registry.ini";  // no proxy settings of the user's

  pid_ = ::fork();
  if (pid_ < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // The server never outlives the tool, however the tool ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("OMBRIX_REGISTRY", registry.c_str(), 1);
    const char* argv[] = {settings.binary.c_str(), nullptr};
    ::execv(settings.binary.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int attempt = 0; attempt < 1000 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "the server ended at start-up; its output:\n" + output();
      return false;
    }
    ServerStatus answer;
    if (queryServerStatus("127.0.0.1", udpPort(), answer, 200)) return true;
  }
  error = "the server did not answer its status query in time; its output:\n" + output();
  stop();
  return false;
}

int ServerLauncher::stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const int result = stopChildProcess(pid_, timeoutMs);
  pid_ = -1;
  // Exit status 1 is the server's normal end; anything else leaves its directory for a look.
  if (result == 1 && !dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
  return result;
}

std::string ServerLauncher::output() const {
  if (dir_.empty()) return std::string();
  std::ifstream in(dir_ + "/server.out");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
