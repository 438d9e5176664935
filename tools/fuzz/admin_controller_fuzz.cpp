// The remote controller's messages and the console commands behind them: a controller
// without a socket gets a sequence of fuzzed messages (login, quit, command lines and
// others) as its doTask hands them over, against the server's own console with its
// real commands, two clients in the table and a few welcome texts. A false answer
// drops the controller, which is then replaced by a new one. Every message it queues
// must be a text message (0x38, a length that matches), nothing is heard before a good
// login, and the stored password never appears in what it is sent unless the input
// itself carries it.
//
// Input: repeated [opcode selector][body length, 8 bits][body]. The selector picks
// 0x64 (login), 0x65 (quit), 0x66 (command) or, for other values, the value itself.
// "test" (the self-test) and "free" (trimming the heap) are not run: they do not read
// their argument and would only slow the run down.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "i4min/error/error.h"
#include "i4min/file/buffer_file.h"
#include "i4min/file/file.h"
#include "server/admin/controller.h"
#include "server/admin/login_backoff.h"
#include "server/admin/server_console.h"
#include "server/core/server_settings.h"
#include "server/records/meta.h"
#include "server/records/server_record.h"
#include "server/service/client_connection.h"
#include "server/tasks/packet.h"
#include "tools/fuzz/fuzz_support.h"

namespace {

const char kName[] = "admin";
const char kPassword[] = "s3cr3t-pw";

class FixedClient : public ClientConnection {
 public:
  FixedClient(uint32_t id, const char* name) : ClientConnection(nullptr, nullptr) {
    id_ = id;
    port_ = 4662;
    record().setClientId(id);
    record().setPort(4662);
    record().setName(name);
  }
};

// Every queued packet is a whole text message; their texts joined.
std::string sentTexts(Connection& connection) {
  std::string texts;
  i4_lock guard(connection.sendQueue().lock());
  for (PtrList::Node* n = connection.sendQueue().head(); n->item != nullptr; n = n->next) {
    auto* packet = static_cast<Packet*>(n->item);
    const uint8_t* body = packet->body().buffer();
    FUZZ_CHECK(packet->bodyLength() >= 3);
    FUZZ_CHECK(body[0] == Controller::kOpText);
    const uint32_t length = body[1] | body[2] << 8;
    FUZZ_CHECK(packet->bodyLength() == 3 + length);
    texts.append(reinterpret_cast<const char*>(body + 3), length);
  }
  return texts;
}

void setUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::setUp();
  serverRecord().setName("fuzz server");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  ServerConsole* console = serverConsole();
  console->setAdmin(kName, kPassword);
  adminLoginBackoff().succeeded(0);  // a socketless controller's address is 0
  ServerSettings* settings = serverSettings();
  settings->clearWelcomeLines();
  settings->addWelcomeLine("server version 16.36");
  settings->addWelcomeLine("Hello");
  const bool inputHasPassword =
      std::string(reinterpret_cast<const char*>(data), size).find(kPassword) != std::string::npos;

  FixedClient high(0x0A00000A, "high one"), low(0x33, "low one");
  auto controller = std::make_unique<Controller>(nullptr, nullptr, console);
  size_t at = 0;
  int messages = 0;
  while (at + 2 <= size && messages++ < 64) {
    const uint8_t selector = data[at];
    const size_t length = data[at + 1];
    at += 2;
    if (length > size - at) break;
    std::string body(reinterpret_cast<const char*>(data + at), length);
    at += length;
    uint8_t opcode = selector;
    if (selector % 4 == 0) opcode = Controller::kOpLogin;
    if (selector % 4 == 1) opcode = Controller::kOpQuit;
    if (selector % 4 == 2) opcode = Controller::kOpCommand;
    if (opcode == Controller::kOpCommand && body.size() >= 2) {
      // The command line as the controller would read it (a string: length, then text).
      const std::string line = body.substr(2);
      if (line.rfind("test", 0) == 0 || line.rfind("free", 0) == 0) continue;
    }
    const bool before = controller->loggedIn();
    const size_t queuedBefore = controller->sendQueue().count();
    i4_buffer_file stream(body.data(), static_cast<uint32_t>(body.size()), 0);
    bool keep = true;
    try {
      keep = controller->handleMessage(opcode, stream);
    } catch (i4_err&) {
      keep = false;  // a cut message: its doTask drops the connection
    }
    // Nothing is heard before a good login.
    if (!before && opcode != Controller::kOpLogin)
      FUZZ_CHECK(static_cast<size_t>(controller->sendQueue().count()) == queuedBefore);
    const std::string texts = sentTexts(*controller);
    if (!inputHasPassword) FUZZ_CHECK(texts.find(kPassword) == std::string::npos);
    if (!keep) {
      controller = std::make_unique<Controller>(nullptr, nullptr, console);
      adminLoginBackoff().succeeded(0);
    }
  }
  controller.reset();
  FUZZ_CHECK(console->attachedController() == nullptr);
  return 0;
}
