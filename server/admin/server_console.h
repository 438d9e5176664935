// ServerConsole: the server's console, a Console whose table holds the server's
// commands (listing clients and servers, settings, statistics, broadcasting, the
// welcome texts, the controller's credentials, the self-test, disconnecting and
// quitting). One instance per process, built before first use and alive until the
// process ends: serverConsole(). Threads as for Console.
#pragma once
#include "server/admin/console.h"

class ServerConsole : public Console {
 public:
  // Registers the commands in their fixed order.
  ServerConsole();
};

// The process-wide console.
ServerConsole* serverConsole();
