// The program's entry: the command line, the console side of the base library, the stop
// signals, and runServer inside the last-resort handler. The exit status is 1 after a
// clean stop, 2 for a fatal error: a bad argument, a settings file that cannot be read,
// a door that cannot listen under --strict, an error escaping the main thread.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "i4min/error/error.h"
#include "server/app/command_line.h"
#include "server/app/run_server.h"
#include "server/app/settings_check.h"
#include "server/app/settings_loader.h"
#include "server/core/console_file.h"
#include "server/core/server_settings.h"
#include "server/core/version.h"

namespace {

pthread_t mainThread;

// Any thread may receive the signal; it is passed on to the main thread so that a
// blocking console read there comes back (EINTR) and the loop sees the request.
void onStopSignal(int sig) {
  requestServerStop();
  if (!pthread_equal(pthread_self(), mainThread)) pthread_kill(mainThread, sig);
}

void onReloadSignal(int) { requestReload(); }

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocking read of the console comes back
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // SIGHUP never ends the server: it reopens the log (for rotation) and rereads texts.
  struct sigaction reload {};
  reload.sa_handler = onReloadSignal;
  sigemptyset(&reload.sa_mask);
  reload.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &reload, nullptr);
}

// The settings file as the operator should hear of it: a relative name is taken in
// the working directory (the one -d gave).
std::string shownPath(const char* path) {
  if (path[0] == '/') return path;
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return std::string(here) + "/" + path;
}

// A settings file that cannot be read ends the server before anything starts, unless
// it is the default one and missing (the defaults hold). True when it may go on.
bool settingsReadable(const char* path, bool named) {
  bool missing = false;
  const std::string why = settingsFileUnreadable(path, missing);
  if (why.empty() || (missing && !named)) return true;
  std::fprintf(stderr, "ombrix: cannot read the settings file %s: %s\n", shownPath(path).c_str(),
               why.c_str());
  return false;
}

// --check: the settings file's problems on standard output; 0 when there is none, 1
// when there are, 2 when it cannot be read.
int checkOnly(const char* path) {
  bool missing = false;
  const std::string why = settingsFileUnreadable(path, missing);
  if (!why.empty()) {
    std::printf("%s: cannot be read: %s\n", shownPath(path).c_str(), why.c_str());
    return 2;
  }
  const std::vector<std::string> problems = checkSettingsFile(path);
  for (const std::string& problem : problems) std::printf("%s\n", problem.c_str());
  if (problems.empty()) std::printf("%s: no problems\n", path);
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!parseCommandLine(argc, argv, line, error)) {
    std::fprintf(stderr, "ombrix: %s\nRun 'ombrix --help' for the options.\n", error.c_str());
    return 2;
  }
  if (line.help) {
    printUsage(stdout);
    return 0;
  }
  if (line.version) {
    std::printf("ombrix %s\n", versionText());
    return 0;
  }
  if (!line.directory.empty() && ::chdir(line.directory.c_str()) != 0) {
    std::fprintf(stderr, "ombrix: cannot work in %s: %s\n", line.directory.c_str(), std::strerror(errno));
    return 2;
  }
  if (!line.config.empty()) SettingsLoader::setConfigPath(line.config.c_str());
  if (line.check) return checkOnly(SettingsLoader::configFile());
  if (!settingsReadable(SettingsLoader::configFile(), !line.config.empty())) return 2;
  setStrictDoors(line.strict);

  mainThread = pthread_self();
  i4_console_file& console = consoleStream();
  console.toConsole = true;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The console waits for input on the descriptor; no line may hide in a stdio buffer.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  i4_set_warning_hook(i4_box_warning_hook);
  i4_set_alert_hook(i4_box_alert_hook);
  i4_debug_stream = &console;
  installStopSignals();

  // An error that escapes the main thread is fatal: status 2, so a service manager
  // restarts the server (a clean stop is status 1).
  try {
    runServer();
  } catch (i4_err& error) {
    i4_report_unrecoverable(error);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ombrix: fatal error: %s\n", error.what());
    return 2;
  }
  return serverExitStatus();
}
