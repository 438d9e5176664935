// Controller: the connection of a remote administrator on the admin door. It logs in
// with the console's credentials (at most one controller is logged in at a time),
// then runs console command lines or stops the server; while it is logged in every
// printed message reaches it as a text message (through the ControllerChannel).
// Before a good login it can do nothing. Its messages are handled on the worker that
// runs its doTask; sendText may be called from any thread. The pool owns it; its
// destruction detaches it from the console.
#pragma once
#include <atomic>
#include <cstdint>

#include "server/core/opcodes.h"
#include "server/tasks/connection.h"

class Console;
class i4_file;
class i4_socket;
class SocketPool;

class Controller : public Connection {
 public:
  static constexpr uint8_t kOpLogin = kOpAdminLogin;
  static constexpr uint8_t kOpQuit = kOpAdminQuit;
  static constexpr uint8_t kOpCommand = kOpAdminCommand;
  static constexpr uint8_t kOpText = kOpTextMessage;
  // What is printed in place of a given password.
  static constexpr const char* kPasswordMask = "********";

  // Takes ownership of socket; console null means the server's console.
  Controller(i4_socket* socket, SocketPool* pool, Console* console = nullptr);
  bool handleMessage(uint8_t opcode, i4_file& body) override;
  ~Controller() override;
  // Leaves the registry of controllers and the console, once.
  void retire() override;

  // Queues one text message (0x38 and the text as a string). Any thread.
  void sendText(const char* text);
  bool loggedIn() const { return loggedIn_.load(); }

  // How long a controller may wait for its login by default (the setting
  // adminLoginTimeout), and how many may wait at once.
  static constexpr uint64_t kLoginDeadlineMs = 10000;
  static constexpr int kMostWaiting = 8;
  // Of those, how many may come from one address.
  static constexpr int kMostWaitingPerAddress = 2;
  // How long a logged-in controller may send nothing by default (adminIdleTimeout).
  static constexpr uint64_t kIdleLimitMs = 15 * 60 * 1000;
  // The login deadline in force for controllers made from now on (start-up, tests).
  static void setLoginDeadlineMs(uint64_t ms);
  static uint64_t loginDeadlineMs();
  // The idle limit in force (0: none); start-up and tests.
  static void setIdleLimitMs(uint64_t ms);
  // Controllers that have not logged in yet (any thread), in all and from ip.
  static int waitingForLogin();
  static int waitingFrom(uint32_t ip);
  // Has every controller dropped that has not logged in within its login deadline of
  // its making, or that logged in and has sent nothing for the idle limit, as of now
  // (Connection::nowMs); gives how many.
  static int dropStalled(uint64_t now);

  // Its deadline is a pool timer of its own: it is dropped when it passes, not only at
  // the next maintenance cycle.
  void onRegistered() override;
  void doTask(SocketPool* pool) override;

 private:
  bool retired_ = false;
  // False (drop the connection) unless the credentials are right and no other
  // controller is attached.
  bool login(i4_file& body);

  // Not logged in by its deadline.
  bool overdue(uint64_t now) const { return !loggedIn() && now >= madeAtMs() + deadlineMs_; }

  Console* console_;
  uint32_t peerIp_ = 0;
  std::atomic<bool> loggedIn_{false};
  const uint64_t deadlineMs_;
};
