#include "tools/load/federation_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/client/ombrix_client.h"
#include "tools/client/publish_file.h"
#include "tools/client/search_parser.h"
#include "tools/load/server_launcher.h"

// From tools/load/process_probe.h, whose ServerStatus would clash with the client's.
bool processCpuTicks(pid_t pid, uint64_t& ticks);

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWord = "federation";
constexpr uint32_t kFilesPerServer = 20;
constexpr int kSources = 100;  // source addresses of the searches: 127.0.9.1 up

struct FederationOptions {
  int servers = 10;
  int clients = 100;
  int rate = 100;  // global searches a second, all clients together
  int seconds = 10;
  int quickPass = 5;
  std::string server;
};

std::string addressOf(int i) { return "127.0.8." + std::to_string(i + 1); }

uint32_t addressValue(const std::string& dotted) {
  in_addr a{};
  ::inet_pton(AF_INET, dotted.c_str(), &a);
  return a.s_addr;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool parse(int argc, char** argv, FederationOptions& out, std::string& error) {
  // Absolute: the server is started in a directory of its own.
  char resolved[PATH_MAX];
  const std::string self = ::realpath(argv[0], resolved) != nullptr ? resolved : argv[0];
  const size_t slash = self.rfind('/');
  out.server = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/ombrix";
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      error = option + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    if (option == "--server") {
      out.server = ::realpath(value.c_str(), resolved) != nullptr ? resolved : value;
      continue;
    }
    const long number = std::strtol(value.c_str(), nullptr, 10);
    if (option == "--servers" && number >= 2 && number <= 240)
      out.servers = static_cast<int>(number);
    else if (option == "--clients" && number >= 1 && number <= 100000)
      out.clients = static_cast<int>(number);
    else if (option == "--rate" && number >= 1 && number <= 100000)
      out.rate = static_cast<int>(number);
    else if (option == "--seconds" && number >= 1 && number <= 3600)
      out.seconds = static_cast<int>(number);
    else if (option == "--quick-pass" && number >= 0 && number <= 3600)
      out.quickPass = static_cast<int>(number);
    else {
      error = "bad option or value: " + option + " " + value;
      return false;
    }
  }
  return true;
}

// The servers a server hands its clients (0x32), or none when it could not be asked.
std::vector<Endpoint> listedBy(uint16_t port) {
  OmbrixClient client(2000);
  LoginOptions login;
  LoginResult result;
  std::vector<Endpoint> servers;
  Meta identity;
  if (!client.connect("127.0.0.1", port) || !client.login(login, result)) return servers;
  client.serverList(servers, identity);
  return servers;
}

int udpSocketFrom(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = addressValue(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

}  // namespace

int runFederation(int argc, char** argv) {
  FederationOptions options;
  std::string error;
  if (!parse(argc, argv, options, error)) {
    std::fprintf(stderr, "ombrix-load federation: %s\n", error.c_str());
    return 2;
  }
  const int n = options.servers;
  std::printf(
      "federation: %d servers on 127.0.8.1-%d, %d clients, %d global searches a second for %d s, "
      "quick pass %d s\n",
      n, n, options.clients, options.rate, options.seconds, options.quickPass);
  std::vector<std::unique_ptr<ServerLauncher>> servers;
  Clock::time_point lastStarted;
  for (int i = 0; i < n; ++i) {
    LaunchSettings settings;
    settings.binary = options.server;
    settings.threads = 2;
    settings.extraSettings = "public=true\nthisIP=" + addressOf(i) +
                             "\ndiscoveryQuickPass=" + std::to_string(options.quickPass) + "\n";
    if (i > 0)
      settings.extraSettings += "seedIP=" + addressOf(0) + ":" + std::to_string(servers[0]->port()) + "\n";
    servers.push_back(std::make_unique<ServerLauncher>());
    if (!servers.back()->start(settings, 20000, error)) {
      std::fprintf(stderr, "ombrix-load federation: server %d: %s\n", i, error.c_str());
      return 1;
    }
    lastStarted = Clock::now();
  }
  // A publisher on each server (a high ID, so that every searcher sees its files).
  std::vector<std::unique_ptr<OmbrixClient>> publishers;
  for (int i = 0; i < n; ++i) {
    publishers.push_back(std::make_unique<OmbrixClient>());
    LoginOptions login;
    login.listen = true;
    LoginResult result;
    Records records = generateRecords(kFilesPerServer, std::string(kWord) + " s" + std::to_string(i) + " ");
    if (!publishers.back()->connect("127.0.0.1", servers[i]->port()) ||
        !publishers.back()->login(login, result) || !publishers.back()->publish(records)) {
      std::fprintf(stderr, "ombrix-load federation: publisher %d: %s\n", i,
                   publishers.back()->error().c_str());
      return 1;
    }
  }

  // Convergence: every server lists the n - 1 others.
  const Clock::time_point convergeBy = lastStarted + std::chrono::seconds(600);
  std::vector<std::vector<Endpoint>> lists(n);
  bool converged = false;
  while (!converged && Clock::now() < convergeBy) {
    converged = true;
    for (int i = 0; i < n && converged; ++i) {
      lists[i] = listedBy(servers[i]->port());
      converged = static_cast<int>(lists[i].size()) == n - 1;
    }
    if (!converged) ::usleep(200000);
  }
  const double convergence = seconds(Clock::now() - lastStarted);
  if (!converged) {
    std::printf("not converged after %.0f s\n", convergence);
    return 1;
  }
  std::printf("converged: every server lists the %d others %.1f s after the last one started\n", n - 1,
              convergence);

  // Where each server's UDP door is: its client port plus 4, at its own address.
  std::vector<sockaddr_in> doors(n);
  for (int i = 0; i < n; ++i) {
    doors[i].sin_family = AF_INET;
    doors[i].sin_addr.s_addr = addressValue(addressOf(i));
    doors[i].sin_port = htons(servers[i]->udpPort());
  }
  auto serverOf = [&](const sockaddr_in& from) {
    for (int i = 0; i < n; ++i)
      if (doors[i].sin_port == from.sin_port) return i;
    return -1;
  };
  std::vector<uint8_t> expression;
  if (!encodeSearch(kWord, expression, error)) {
    std::fprintf(stderr, "ombrix-load federation: %s\n", error.c_str());
    return 1;
  }
  std::vector<uint8_t> query{0xE3, 0x98};
  query.insert(query.end(), expression.begin(), expression.end());

  std::vector<int> sources;
  for (int s = 0; s < kSources; ++s) {
    const int fd = udpSocketFrom("127.0.9." + std::to_string(s + 1));
    if (fd < 0) {
      std::fprintf(stderr, "ombrix-load federation: cannot bind 127.0.9.%d\n", s + 1);
      return 1;
    }
    sources.push_back(fd);
  }
  // Each source has one global search in flight: the servers that answered it so far.
  std::vector<std::vector<bool>> answered(kSources, std::vector<bool>(n, false));
  std::vector<bool> inFlight(kSources, false);
  std::vector<uint64_t> bytesFrom(n, 0), datagramsFrom(n, 0);
  std::vector<uint64_t> cpuBefore(n, 0), cpuAfter(n, 0);
  for (int i = 0; i < n; ++i) processCpuTicks(servers[i]->pid(), cpuBefore[i]);
  uint64_t searches = 0, complete = 0, serversAnswering = 0, queriesSent = 0;
  auto close = [&](int s) {
    if (!inFlight[s]) return;
    const int got = static_cast<int>(std::count(answered[s].begin(), answered[s].end(), true));
    serversAnswering += static_cast<uint64_t>(got);
    complete += got == n ? 1 : 0;
    ++searches;
    inFlight[s] = false;
  };
  std::vector<pollfd> polls(kSources);
  for (int s = 0; s < kSources; ++s) polls[s] = {sources[s], POLLIN, 0};
  uint8_t buffer[2048];
  auto drain = [&](int waitMs) {
    if (::poll(polls.data(), polls.size(), waitMs) <= 0) return;
    for (int s = 0; s < kSources; ++s) {
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got =
            ::recvfrom(sources[s], buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) break;
        const int i = serverOf(from);
        if (i < 0) continue;
        bytesFrom[i] += static_cast<uint64_t>(got);
        ++datagramsFrom[i];
        answered[s][i] = true;
      }
    }
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(options.seconds);
  const double interval = 1.0 / options.rate;
  uint64_t sent = 0;
  while (Clock::now() < end) {
    const double due = seconds(Clock::now() - start) / interval;
    while (static_cast<double>(sent) < due) {
      // Client c searches from source c % kSources: to its home server and every
      // server that one lists (all of them once converged).
      const int c = static_cast<int>(sent % static_cast<uint64_t>(options.clients));
      const int s = c % kSources;
      close(s);
      std::fill(answered[s].begin(), answered[s].end(), false);
      inFlight[s] = true;
      for (int i = 0; i < n; ++i) {
        ::sendto(sources[s], query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&doors[i]),
                 sizeof doors[i]);
        ++queriesSent;
      }
      ++sent;
    }
    drain(1);
  }
  const Clock::time_point sendingEnded = Clock::now();
  while (seconds(Clock::now() - sendingEnded) < 0.5) drain(20);
  for (int s = 0; s < kSources; ++s) close(s);
  for (int i = 0; i < n; ++i) processCpuTicks(servers[i]->pid(), cpuAfter[i]);
  const double spent = seconds(sendingEnded - start);

  std::vector<double> cpuPerQuery, bytesPerSecond;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double queriesPerServer = static_cast<double>(queriesSent) / n;
  for (int i = 0; i < n; ++i) {
    cpuPerQuery.push_back(static_cast<double>(cpuAfter[i] - cpuBefore[i]) * tick / queriesPerServer * 1e6);
    bytesPerSecond.push_back(static_cast<double>(bytesFrom[i]) / spent);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("global searches: %llu in %.1f s (%.0f a second), each to %d servers\n",
              static_cast<unsigned long long>(searches), spent, static_cast<double>(searches) / spent, n);
  std::printf("complete (every server answered): %.2f %%; servers answering a search: %.2f of %d\n",
              searches ? 100.0 * static_cast<double>(complete) / static_cast<double>(searches) : 0.0,
              searches ? static_cast<double>(serversAnswering) / static_cast<double>(searches) : 0.0, n);
  std::printf(
      "UDP answers a server: median %.0f B/s (%.0f datagrams a query); server CPU a query: median "
      "%.1f us\n",
      median(bytesPerSecond), static_cast<double>(datagramsFrom[0]) / std::max(1.0, queriesPerServer),
      median(cpuPerQuery));
  for (int fd : sources) ::close(fd);
  publishers.clear();
  int worst = 1;
  for (auto& server : servers) worst = std::max(worst, server->stop());
  return complete == searches && searches > 0 ? 0 : 1;
}
