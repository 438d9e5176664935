// The program's entry: the console side of the base library, the stop signals, and
// runServer inside the last-resort handler. The exit status is 1 in every case.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include "i4min/error/error.h"
#include "server/app/console_file.h"
#include "server/app/run_server.h"

namespace {

pthread_t mainThread;

// Any thread may receive the signal; it is passed on to the main thread so that a
// blocking console read there comes back (EINTR) and the loop sees the request.
void onStopSignal(int sig) {
  requestServerStop();
  if (!pthread_equal(pthread_self(), mainThread)) pthread_kill(mainThread, sig);
}

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocking read of the console comes back
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main() {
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

  try {
    runServer();
  } catch (i4_err& error) {
    i4_report_unrecoverable(error);
  }
  return 1;
}
