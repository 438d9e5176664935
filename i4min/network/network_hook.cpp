// The network start-up hook: sockets need no library start here, but a write to a
// closed socket must never end the process, so SIGPIPE is ignored from start-up on.
#include <csignal>

#include "i4min/thread/thread.h"

namespace {

class network_hook : public i4_init_hook {
 public:
  int priority() override { return 9; }
  void init() override { std::signal(SIGPIPE, SIG_IGN); }
  void uninit() override {}
};

network_hook g_network_hook;

}  // namespace

void i4_keep_network_hook() {}
