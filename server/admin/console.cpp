#include "server/admin/console.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "i4min/file/std_file.h"
#include "i4min/memory/malloc4.h"
#include "server/admin/controller_channel.h"
#include "server/core/output_channel.h"
#include "server/core/server_settings.h"

namespace {

// How often a wait for standard input looks at a stop request.
constexpr int kInputPollMs = 200;

// Equal texts, looking at every byte of the longer one whatever the contents, so the
// time taken does not tell how much of a guess was right. Null reads as empty.
bool sameText(const char* a, const char* b) {
  const size_t lengthA = a ? std::strlen(a) : 0;
  const size_t lengthB = b ? std::strlen(b) : 0;
  const size_t longest = lengthA > lengthB ? lengthA : lengthB;
  unsigned difference = lengthA == lengthB ? 0u : 1u;
  for (size_t i = 0; i < longest; ++i) {
    const unsigned char x = i < lengthA ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < lengthB ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

// Overwrites a stored secret before its memory goes back to the heap.
void wipe(i4_string& secret) {
  if (char* text = secret.text()) {
    volatile char* p = text;
    while (*p != '\0') *p++ = '\0';
  }
  secret.clear();
}

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

// Every controller channel a console makes stays reachable from here until the
// process ends: channels are never destroyed, since a thread may still hold one.
struct RetainedChannel {
  ControllerChannel* channel;
  RetainedChannel* next;
};
std::atomic<RetainedChannel*> retainedChannels{nullptr};

ControllerChannel* makeRetainedChannel(Controller* controller, OutputChannel* wrapped) {
  auto* node = new RetainedChannel{new ControllerChannel(controller, wrapped), retainedChannels.load()};
  while (!retainedChannels.compare_exchange_weak(node->next, node)) {
  }
  return node->channel;
}

}  // namespace

Console::Console() = default;

Console::~Console() {
  for (PtrList::Node* n = commands_.head(); n->item != nullptr; n = n->next)
    delete static_cast<ConsoleCommand*>(n->item);
  commands_.clear();
  wipe(adminPass_);
  // channel_ is deliberately kept (see makeRetainedChannel).
}

void Console::unknownCommand(const char*) {
  currentChannel()->printLine("Unrecognized command. type ? for help\n");
}

void Console::addCommand(const char* word, ConsoleCommand::Handler handler,
                         std::initializer_list<const char*> help) {
  commands_.append(new ConsoleCommand{word, handler, help});
}

const ConsoleCommand* Console::findCommand(const char* word) const {
  for (PtrList::Node* n = commands_.head(); n->item != nullptr; n = n->next) {
    auto* command = static_cast<const ConsoleCommand*>(n->item);
    if (std::strcmp(command->word, word) == 0) return command;
  }
  return nullptr;
}

int Console::nextWord(const char* line, int position, char* word) {
  word[0] = '\0';
  int next = i4_strtok(line, kSeparators, position, word, kWordSize);
  // 0 means no token: the buffer may then still hold an older one.
  if (next == 0) word[0] = '\0';
  return next;
}

bool Console::readCommand() {
  if (inputEnded()) return false;
  std::fputs(kPrompt, stdout);
  std::fflush(stdout);
  char line[kMaxLine + 2];
  switch (readLine(line, kMaxLine)) {
    case kInputLine:
      dispatch(line);
      return true;
    case kInputInterrupted:
      return true;  // the main loop looks at the stop request
    default:
      return false;
  }
}

void Console::dispatch(const char* line) {
  if (line == nullptr) line = "";
  // One copy to cut the word from, one untouched copy for the handler; both are
  // released however the command ends.
  std::unique_ptr<char, void (*)(void*)> cutCopy(i4_dup(line), free4);
  std::unique_ptr<char, void (*)(void*)> handlerCopy(i4_dup(line), free4);
  char word[kWordSize];
  nextWord(cutCopy.get(), 0, word);
  const ConsoleCommand* command = word[0] != '\0' ? findCommand(word) : nullptr;
  if (command != nullptr)
    command->handler(*this, handlerCopy.get());
  else
    unknownCommand(handlerCopy.get());
}

namespace {
// The command line a thread runs for the controller (null: none), so that a question
// it asks can run it again with the answer.
thread_local const char* controllerLine = nullptr;

struct ControllerCommandScope {
  explicit ControllerCommandScope(const char* line) { controllerLine = line; }
  ~ControllerCommandScope() { controllerLine = nullptr; }
};
}  // namespace

void Console::dispatchFromController(const char* line) {
  if (line == nullptr) line = "";
  i4_string questioned;
  {
    i4_lock guard(lock_);
    if (questionedLine_.length() > 0) {
      questioned = questionedLine_.c_str();
      questionedLine_.clear();
      controllerAnswer_ = (line[0] == 'y' || line[0] == 'Y') ? 1 : 0;
    }
  }
  const char* command = questioned.length() > 0 ? questioned.c_str() : line;
  {
    ControllerCommandScope scope(command);
    dispatch(command);
  }
  i4_lock guard(lock_);
  controllerAnswer_ = -1;
}

bool Console::confirm(const char* question) {
  if (controllerLine != nullptr) {
    {
      i4_lock guard(lock_);
      if (controllerAnswer_ >= 0) return controllerAnswer_ == 1;
      questionedLine_ = controllerLine;
    }
    currentChannel()->printLine("%s?(y or n): ", question);
    return false;
  }
  currentChannel()->printLine("%s?(y or n): ", question);
  // With the console off nothing reads standard input (it need not be a terminal and
  // may never end), so a confirmation asked then, or after the input ended, is a no.
  if (!readsInput_.load() || inputEnded_.load()) return false;
  char answer[kMaxAnswer + 2];
  if (readLine(answer, kMaxAnswer) != kInputLine) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

Console::InputResult Console::readLine(char* buffer, int maxChars) {
  std::FILE* input = input_.load();
  if (input == nullptr) input = stdin;
  buffer[0] = '\0';
  // A stop signal that lands just before the read would not interrupt it, so standard
  // input (unbuffered, see main) is waited for in short steps that look at the request.
  if (bool (*stop)() = interruptCheck_.load(); stop != nullptr && input == stdin) {
    for (;;) {
      if (stop()) return kInputInterrupted;
      if (i4_wait_input(input, kInputPollMs)) break;
    }
  }
  errno = 0;
  if (std::fgets(buffer, maxChars + 1, input) == nullptr) {
    if (std::ferror(input) && errno == EINTR) {
      // A signal cut the wait short: not the end of the input.
      std::clearerr(input);
      buffer[0] = '\0';
      return kInputInterrupted;
    }
    inputEnded_.store(true);
    return kInputEnded;
  }
  size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return kInputLine;
}

void Console::setInput(std::FILE* input) {
  input_.store(input);
  inputEnded_.store(false);
}

void Console::setAdmin(const char* name, const char* password) {
  i4_lock guard(lock_);
  wipe(adminPass_);
  if (hasText(name) && hasText(password)) {
    adminName_ = name;
    adminPass_ = password;
    remoteAllowed_ = true;
  } else {
    adminName_ = "";
    adminPass_ = "";
    remoteAllowed_ = false;
  }
}

bool Console::sameAdmin(const char* name, const char* password) {
  i4_lock guard(lock_);
  if (!hasText(name) || !hasText(password)) return !remoteAllowed_;
  const bool nameOk = sameText(name, adminName_.c_str());
  const bool passOk = sameText(password, adminPass_.c_str());
  return remoteAllowed_ && nameOk && passOk;
}

bool Console::checkLogin(const char* name, const char* password, bool* wrong) {
  i4_lock guard(lock_);
  if (wrong) *wrong = false;
  if (!remoteAllowed_ || controller_ != nullptr) return false;
  // Both comparisons always run, so a wrong name costs as long as a wrong password.
  const bool nameOk = sameText(name, adminName_.c_str());
  const bool passOk = sameText(password, adminPass_.c_str());
  if (wrong) *wrong = !(nameOk && passOk);
  return nameOk && passOk;
}

bool Console::attachController(Controller* controller) {
  if (controller == nullptr) return false;
  i4_lock guard(lock_);
  if (controller_ != nullptr) return false;
  controller_ = controller;
  savedOutput_ = currentChannel();
  if (channel_ == nullptr)
    channel_ = makeRetainedChannel(controller, savedOutput_);
  else
    channel_->attach(controller, savedOutput_);
  setCurrentChannel(channel_);
  return true;
}

void Console::detachController(Controller* controller) {
  i4_lock guard(lock_);
  if (controller == nullptr || controller != controller_) return;
  channel_->clearController();
  setCurrentChannel(savedOutput_);
  questionedLine_.clear();
  controller_ = nullptr;
  savedOutput_ = nullptr;
}

Controller* Console::attachedController() {
  i4_lock guard(lock_);
  return controller_;
}

void Console::adminNameText(i4_string& out) {
  i4_lock guard(lock_);
  out = adminName_.is_null() ? "(null)" : adminName_.c_str();
}

bool Console::hasAdminPassword() {
  i4_lock guard(lock_);
  return hasText(adminPass_.c_str());
}
