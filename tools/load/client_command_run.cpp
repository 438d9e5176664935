/*
 * Times a ping and a search as whole commands, once through the client library in this process and
 * once by starting the ombrix-client binary, so the two can be compared. A publisher first logs in
 * and offers a known set of files, and searches are repeated until they return the full set. Only
 * then do the timed rounds start, with the publisher still connected because its files must stay
 * findable. Each attempt ends as a duration or as a lost count, and the rows are summarised and
 * printed at the end.
 */
#include "tools/load/client_command_run.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/ombrix_client.h"
#include "tools/client/publish_file.h"
#include "tools/load/client_swarm.h"
#include "tools/load/load_options.h"
#include "tools/load/load_stats.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child gets
// the same environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Given to each library client; a spawned command gets three times this for its whole life, 15 s.
constexpr int kTimeoutMs = 5000;
// Also the exact count a search must return to be taken as answered. It has to fit in one result
// page, since librarySearch reads no further.
constexpr uint32_t kFiles = 100;
// The published files are named "clientrun-<i>.mp3"; the search is for this word.
const char kWord[] = "clientrun";

// The steady clock keeps durations right when the system time is changed during a run.
double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What the ping command does: connect, the room list without a login, disconnect.
bool libraryPing(const std::string& host, uint16_t port) {
  // A new client per call puts connecting and disconnecting inside the timed span, as they are for
  // a command.
  OmbrixClient client(kTimeoutMs);
  if (!client.connect(host, port)) return false;
  const bool answered = client.ping() == ReceiveStatus::kMessage;
  client.disconnect();
  return answered;
}

// What the search command does: connect, log in (a low ID), one page, disconnect.
// Gives the results found, -1 when something failed.
int librarySearch(const std::string& host, uint16_t port) {
  OmbrixClient client(kTimeoutMs);
  LoginResult login;
  SearchPage page;
  // The steps run in order and stop at the first failure. The -1 keeps a failure apart from an
  // empty page, which gives 0.
  if (!client.connect(host, port) || !client.login(LoginOptions{}, login) || !client.search(kWord, page))
    return -1;
  client.disconnect();
  return static_cast<int>(page.records.size());
}

// The ombrix-client binary beside this program.
std::string clientBinary() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string self(path, static_cast<size_t>(n));
  // Keeps everything up to and including the last slash: /opt/bin/ombrix-load becomes
  // /opt/bin/ombrix-client.
  return self.substr(0, self.rfind('/') + 1) + "ombrix-client";
}

// Runs the binary with args, its output thrown away; true when it ended with status 0
// within the timeout (it is killed past it).
bool runBinary(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  // These opens happen in the child only, so this program's own output is untouched.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, which the const args cannot give. The pointers lead into
  // this copy, so it must not change before the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno; there is then no child to wait
  // for.
  if (spawned != 0) return false;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(3 * kTimeoutMs);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. The pause between polls bounds the
  // precision: an ended child may be noticed some 200 microseconds late.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // Past the deadline the child is killed and then waited for without WNOHANG, so that no zombie
    // is left behind.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    ::usleep(200);
  }
  // A child ended by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One command through one route. Lost attempts are only counted and leave no duration, so the
// percentiles cover answered ones alone.
struct Row {
  const char* command;
  const char* via;
  std::vector<double> micros;
  int lost = 0;
  DurationSummary summary;
};

}  // namespace

int runClientCommands(const LoadOptions& options, const std::string& host, uint16_t port) {
  // A publisher with a high ID, so that the searchers' low IDs see its files.
  OmbrixClient publisher(kTimeoutMs);
  LoginOptions publisherLogin;
  publisherLogin.listen = true;
  LoginResult published;
  Records records = generateRecords(kFiles, kWord);
  if (!publisher.connect(host, port) || !publisher.login(publisherLogin, published) ||
      !publisher.publish(records)) {
    std::fprintf(stderr, "ombrix-load: the publisher failed: %s\n", publisher.error().c_str());
    return 1;
  }
  if (!published.highId()) {
    std::fprintf(stderr, "ombrix-load: the publisher got a low ID: its files would not be found\n");
    return 1;
  }
  // The index has the files once the server has read the offer.
  const Clock::time_point filled = Clock::now() + std::chrono::seconds(10);
  // A failed search gives -1 and is retried like an incomplete one. The deadline is checked
  // between searches, so the last may run past it.
  while (librarySearch(host, port) != static_cast<int>(kFiles)) {
    if (Clock::now() >= filled) {
      std::fprintf(stderr, "ombrix-load: a search never found the %u published files\n", kFiles);
      return 1;
    }
    ::usleep(20000);
  }

  const std::string binary = clientBinary();
  // A missing binary does not fail the run: its two rows stay empty and are left out of the table.
  const bool haveBinary = !binary.empty() && ::access(binary.c_str(), X_OK) == 0;
  const std::vector<std::string> common{"--host", host, "--port", std::to_string(port)};
  std::vector<std::string> pingArgs = common, searchArgs = common;
  pingArgs.push_back("ping");
  searchArgs.insert(searchArgs.end(), {"search", kWord});

  std::printf(
      "client: %d rounds, each a ping (the room list, no login) and a search for '%s' (a login, "
      "then one page of %u results), through the client library and through %s\n",
      options.requests, kWord, kFiles, haveBinary ? binary.c_str() : "ombrix-client (not found)");
  Row rows[] = {{"ping", "library", {}, 0, {}},
                {"search", "library", {}, 0, {}},
                {"ping", "ombrix-client", {}, 0, {}},
                {"search", "ombrix-client", {}, 0, {}}};
  // Interleaved, so that the machine's moods touch every row alike.
  for (int round = 0; round < options.requests && !loadInterrupted(); ++round) {
    Clock::time_point start = Clock::now();
    // The condition is evaluated first, so the time is taken after the command has finished. The
    // void cast gives both branches the same type.
    libraryPing(host, port) ? rows[0].micros.push_back(microsSince(start)) : void(++rows[0].lost);
    start = Clock::now();
    // A page with fewer than all the files counts as lost, even though the server answered.
    librarySearch(host, port) == static_cast<int>(kFiles) ? rows[1].micros.push_back(microsSince(start))
                                                          : void(++rows[1].lost);
    if (!haveBinary) continue;
    start = Clock::now();
    runBinary(binary, pingArgs) ? rows[2].micros.push_back(microsSince(start)) : void(++rows[2].lost);
    start = Clock::now();
    runBinary(binary, searchArgs) ? rows[3].micros.push_back(microsSince(start)) : void(++rows[3].lost);
  }
  publisher.disconnect();

  std::printf("%8s %14s %9s %5s %10s %9s %9s %9s\n", "command", "via", "answered", "lost", "median_ms",
              "p90_ms", "min_ms", "max_ms");
  int lost = 0;
  for (Row& row : rows) {
    // Skips a row that was never tried, but keeps one whose attempts were all lost.
    if (row.micros.empty() && row.lost == 0) continue;
    row.summary = summarise(row.micros);
    lost += row.lost;
    std::printf("%8s %14s %9zu %5d %10.2f %9.2f %9.2f %9.2f\n", row.command, row.via, row.summary.count,
                row.lost, row.summary.medianMs, row.summary.p90Ms, row.summary.minMs, row.summary.maxMs);
  }
  // Steps over the pairs, ping at i and search at i + 1, which must stay adjacent in rows. Medians
  // of 2 ms and 5 ms print 2.50x; the check avoids dividing by zero when no ping was answered.
  for (int i = 0; i < 4; i += 2)
    if (rows[i].summary.medianMs > 0 && rows[i + 1].summary.count > 0)
      std::printf("search / ping, medians, %s: %.2fx\n", rows[i].via,
                  rows[i + 1].summary.medianMs / rows[i].summary.medianMs);
  return lost == 0 ? 0 : 1;
}
