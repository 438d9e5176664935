#include "support/proxy_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/debian_packages.h"
#include "support/temp_dir.h"

const char* const kSocksTestUser = "ombrix-socks-test";

namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";
constexpr const char* kDanted = "/usr/sbin/danted";

// Starts argv[0] with the given standard input, standard output and error going to
// log_path; in its own process group when own_group is set. Gives the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path, bool own_group,
            int* input_fd) {
  // Everything the child needs is made before the fork: it only calls what is safe there.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = {"DEBIAN_FRONTEND=noninteractive"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DEBIAN_FRONTEND=", 16) != 0) env_text.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (input_fd != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (own_group) ::setpgid(0, 0);
    int in = input_fd != nullptr ? pipe_fds[0] : ::open("/dev/null", O_RDONLY);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (own_group) ::setpgid(pid, pid);
  if (input_fd != nullptr) {
    ::close(pipe_fds[0]);
    *input_fd = pipe_fds[1];
  }
  return pid;
}

// Runs a program to its end (at most timeout_s seconds); true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::string& log_path, int timeout_s,
         const std::string& input = "") {
  int input_fd = -1;
  pid_t pid = spawn(argv, log_path, false, input.empty() ? nullptr : &input_fd);
  if (pid < 0) return false;
  // Closing the write end gives the program its end of input. The text is written in one go before
  // the wait starts, so this suits short input such as one account line.
  if (input_fd >= 0) {
    (void)!::write(input_fd, input.data(), input.size());
    ::close(input_fd);
  }
  int status = 0;
  // Ten polls a second: a timeout_s of 60 gives 600 polls of 100 ms. A program still running after
  // that is killed and reaped, and counts as failed.
  for (int waited = 0; waited < timeout_s * 10; ++waited) {
    // A failed exec ends the child with 127, so a missing program gives false here, as does death
    // by a signal.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  // The address still has port 0, which lets the kernel choose a free port; getsockname then reads
  // back which one. 0 is returned when either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string randomProxyPassword() {
  // Twelve random bytes become 24 hex digits. "%02x" keeps leading zeros (10 gives "0a"), and hex
  // has no colon, space or newline that could break the chpasswd line or the BasicAuth line.
  unsigned char raw[12] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(raw), sizeof(raw));
  std::string hex;
  char two[3];
  for (unsigned char c : raw) {
    std::snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  return hex;
}

ProxyServer::ProxyServer(Kind kind, std::string user, std::string password)
    : kind_(kind), user_(std::move(user)), password_(std::move(password)) {}

ProxyServer::~ProxyServer() { stop(); }

bool ProxyServer::ensure_program() {
  why_ = kind_ == kHttpConnect ? ensureDebianPackage(kTinyproxy, "tinyproxy")
                               : ensureDebianPackage(kDanted, "dante-server");
  return why_.empty();
}

// The SOCKS proxy checks user names and passwords against the system's accounts.
bool ProxyServer::ensure_socks_user() {
  if (kind_ != kSocks || user_.empty()) return true;
  if (user_ != kSocksTestUser) {
    why_ = "the SOCKS proxy only knows the account " + std::string(kSocksTestUser);
    return false;
  }
  if (::geteuid() != 0) {
    why_ = "making the SOCKS test account needs root";
    return false;
  }
  const std::string log = dir_->path("account.log");
  if (::getpwnam(kSocksTestUser) == nullptr && !run({"/usr/sbin/useradd", "--system", "--no-create-home",
                                                     "--shell", "/usr/sbin/nologin", kSocksTestUser},
                                                    log, 60)) {
    why_ = "useradd failed: " + read_file(log);
    return false;
  }
  if (!run({"/usr/sbin/chpasswd"}, log, 60, user_ + ":" + password_ + "\n")) {
    why_ = "chpasswd failed: " + read_file(log);
    return false;
  }
  return true;
}

std::string ProxyServer::configuration() const {
  std::ostringstream text;
  const std::string port = std::to_string(port_);
  if (kind_ == kHttpConnect) {
    text << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
         << "LogFile \"" << dir_->path("proxy.log") << "\"\nPidFile \"" << dir_->path("proxy.pid") << "\"\n"
         << "LogLevel Info\nDisableViaHeader Yes\n";
    if (!user_.empty()) text << "BasicAuth " << user_ << " " << password_ << "\n";
  } else {
    text << "logoutput: " << dir_->path("proxy.log") << "\ninternal: 127.0.0.1 port = " << port
         << "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: "
         << (user_.empty() ? "none" : "username") << "\nuser.privileged: root\nuser.unprivileged: nobody\n"
         << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp }\n";
  }
  return text.str();
}

bool ProxyServer::start() {
  if (!ensure_program()) return false;
  dir_ = std::make_unique<TempDir>();
  if (!ensure_socks_user()) return false;
  port_ = free_loopback_port();
  if (port_ == 0) {
    why_ = "no free loopback port";
    return false;
  }
  const std::string config = dir_->write("proxy.conf", configuration());
  const std::vector<std::string> argv =
      kind_ == kHttpConnect
          ? std::vector<std::string>{kTinyproxy, "-d", "-c", config}
          : std::vector<std::string>{kDanted, "-f", config, "-p", dir_->path("proxy.pid"), "-N", "1"};
  pid_ = spawn(argv, dir_->path("output.log"), true, nullptr);
  if (pid_ < 0) {
    why_ = "could not start " + argv[0];
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      why_ = argv[0] + " ended at start: " + read_file(dir_->path("output.log")) + log();
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = argv[0] + " did not accept connections within 10 seconds: " + log();
  stop();
  return false;
}

std::string ProxyServer::log() const { return dir_ != nullptr ? read_file(dir_->path("proxy.log")) : ""; }

void ProxyServer::stop() {
  // -1 means not started or already reaped. Without this check, -pid_ would be 1 and the signal
  // would go to process 1.
  if (pid_ <= 0) return;
  // The leader is left unreaped until the end, so its group id cannot be reused while
  // the group is signalled.
  ::kill(-pid_, SIGTERM);
  siginfo_t info{};
  // Gives the leader about 2.5 seconds (50 pauses of 50 ms) to end by itself before the group gets
  // SIGKILL.
  for (int i = 0; i < 50; ++i) {
    // With WNOHANG, waitid also returns 0 when nothing has ended, so only a si_pid filled in by
    // this call proves the exit.
    info.si_pid = 0;
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid_, SIGKILL);  // whatever of the proxy's group is left
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}
