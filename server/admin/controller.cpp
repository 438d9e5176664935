/*
 * Runs the server side of a remote administrator's connection, from its login deadline to its
 * console commands. Each controller enters a process-wide registry when made and leaves it in
 * retire(); the counting functions and dropStalled() walk that registry under its mutex. Messages
 * arrive through handleMessage(), where login() must first pass the shared backoff, then the
 * console's credential check, then attachment to the console. Only after that do quit and command
 * messages have an effect.
 */
#include "server/admin/controller.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

#include "i4min/file/file.h"
#include "i4min/network/address.h"
#include "i4min/network/socket.h"
#include "i4min/string/string.h"
#include "server/admin/console.h"
#include "server/admin/login_backoff.h"
#include "server/admin/server_console.h"
#include "server/core/address_text.h"
#include "server/core/limit_report.h"
#include "server/core/output_channel.h"
#include "server/tasks/packet.h"
#include "server/tasks/socket_pool.h"

namespace {

// Every controller alive, so that the ones that never log in can be found and dropped.
struct Registry {
  std::mutex mutex;
  std::set<Controller*> all;
};

Registry& registry() {
  // Never destroyed: the maintenance thread may still look at it while the process ends.
  static Registry* r = new Registry();
  return *r;
}

// Each controller copies this when made, so a change leaves existing ones alone; idleLimit is read
// afresh at each dropStalled() and so applies to all at once.
std::atomic<uint64_t> loginDeadline{Controller::kLoginDeadlineMs};
std::atomic<uint64_t> idleLimit{Controller::kIdleLimitMs};

}  // namespace

void Controller::setLoginDeadlineMs(uint64_t ms) { loginDeadline.store(ms); }

uint64_t Controller::loginDeadlineMs() { return loginDeadline.load(); }

void Controller::setIdleLimitMs(uint64_t ms) { idleLimit.store(ms); }

Controller::Controller(i4_socket* socket, SocketPool* pool, Console* console)
    : Connection(socket, pool),
      console_(console != nullptr ? console : serverConsole()),
      deadlineMs_(loginDeadline.load()) {
  if (socket_ != nullptr) {
    if (i4_ip_address* peer = socket_->peer_address()) {
      peerIp_ = peer->ip();
      delete peer;
    }
  }
  // Registered last, so a scan from another thread finds peerIp_ already set; it stays 0 when
  // there is no socket or peer address.
  std::lock_guard<std::mutex> guard(registry().mutex);
  registry().all.insert(this);
}

Controller::~Controller() { retire(); }

// The destructor calls this too, so the flag makes a second call harmless. The registry mutex is
// released before the console is called, so the two are not held together here.
void Controller::retire() {
  if (retired_) return;
  retired_ = true;
  {
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().all.erase(this);
  }
  console_->detachController(this);
}

// Controllers already closing are left out, so a dropped one stops counting before it is
// destroyed.
int Controller::waitingForLogin() {
  std::lock_guard<std::mutex> guard(registry().mutex);
  int waiting = 0;
  for (Controller* c : registry().all)
    if (!c->loggedIn() && !c->closing()) ++waiting;
  return waiting;
}

int Controller::waitingFrom(uint32_t ip) {
  std::lock_guard<std::mutex> guard(registry().mutex);
  int waiting = 0;
  for (Controller* c : registry().all)
    if (!c->loggedIn() && !c->closing() && c->peerIp_ == ip) ++waiting;
  return waiting;
}

// Only marks controllers as closing. Holding the mutex for the whole walk keeps the pointers
// valid, since a controller must take it in retire() before it can go.
int Controller::dropStalled(uint64_t now) {
  const uint64_t idle = idleLimit.load();
  std::lock_guard<std::mutex> guard(registry().mutex);
  int dropped = 0;
  for (Controller* c : registry().all) {
    if (c->closing()) continue;
    // With a limit of 900000 ms and the last byte at 100000, this holds from 1000000 on; a limit
    // of 0 turns it off.
    const bool idleTooLong = c->loggedIn() && idle != 0 && now >= c->lastByteMs() + idle;
    if (!c->overdue(now) && !idleTooLong) continue;
    c->setClosing();
    ++dropped;
  }
  return dropped;
}

void Controller::onRegistered() {
  Connection::onRegistered();
  // The clamp keeps a deadline beyond 32 bits from wrapping in the cast to a very short one.
  if (socketPool_ != nullptr && !loggedIn())
    socketPool_->kickAfter(this, static_cast<uint32_t>(std::min<uint64_t>(deadlineMs_, UINT32_MAX)));
}

void Controller::doTask(SocketPool* pool) {
  // Checked before the base class runs, so its pass already sees the closing mark.
  if (!closing() && overdue(nowMs())) setClosing();
  Connection::doTask(pool);
}

bool Controller::handleMessage(uint8_t opcode, i4_file& body) {
  switch (opcode) {
    case kOpLogin:
      return login(body);
    case kOpQuit:
      // Before login, quit and command messages are ignored, but the connection is kept.
      if (loggedIn()) console_->stop();
      return true;
    case kOpCommand:
      if (loggedIn()) {
        i4_string line(body);
        console_->dispatchFromController(line.c_str());
      }
      return true;
    default:
      return Connection::handleMessage(opcode, body);
  }
}

namespace {

// Overwrites the received password before its memory goes back to the heap.
void wipe(i4_string& secret) {
  if (char* text = secret.text()) {
    // Writing through volatile keeps the compiler from removing stores to memory that is about to
    // be freed.
    volatile char* p = text;
    while (*p != '\0') *p++ = '\0';
  }
}

}  // namespace

bool Controller::login(i4_file& body) {
  i4_string name(body);
  i4_string password(body);
  // The password itself is never printed.
  currentChannel()->printVerbose("CONT_LOGIN: %s, %s\n", name.c_str() ? name.c_str() : "",
                                 password.length() > 0 ? kPasswordMask : "");
  uint32_t ip = 0;
  if (socket_ != nullptr) {
    if (i4_ip_address* peer = socket_->peer_address()) {
      ip = peer->ip();
      delete peer;
    }
  }
  // An address that failed just before waits before it is heard again: guessing slows
  // down by a delay that doubles with every failure.
  LoginBackoff& backoff = adminLoginBackoff();
  const uint64_t now = nowMs();
  if (!backoff.mayTry(ip, now)) {
    wipe(password);
    i4_string dotted;
    ipToText(ip, dotted);
    reportLimitOnce("adminLogin", ip, "Admin login from %s refused: too soon after a failed one\n",
                    dotted.c_str() != nullptr ? dotted.c_str() : "?");
    currentChannel()->printVerbose("Not Valid\n");
    // Said to the peer, so that an operator's tool tells a wait from a wrong password;
    // it reveals nothing of the password, which was not even checked.
    sendText("Not Valid: too soon after a failed login\n");
    return false;
  }
  bool wrong = false;
  const bool valid = console_->checkLogin(name.c_str(), password.c_str(), &wrong);
  wipe(password);
  // The flag is set only after attaching succeeds, so no command runs for a controller the console
  // refused.
  if (valid && console_->attachController(this)) {
    backoff.succeeded(ip);
    loggedIn_.store(true);
    currentChannel()->printVerbose("Valid\n");
    return true;
  }
  // A login refused for another reason, such as a failed attach, adds no delay.
  if (wrong) backoff.failed(ip, now);
  currentChannel()->printVerbose("Not Valid\n");
  return false;
}

void Controller::sendText(const char* text) {
  if (text == nullptr) text = "";
  const uint32_t length = i4_strlen(text);
  Packet* packet = new Packet(3 + length);
  write_8(packet->body(), kOpText);
  i4_write_string(packet->body(), text);
  packet->finish();
  queuePacket(packet);
}
