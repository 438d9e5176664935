// Console: the command interpreter of the operator's console and of the remote
// controller, the running flag that keeps the main loop going, the credentials a
// controller must give and the controller that is attached. The console owns its
// command rows and the controller channel it makes (which, like every channel, is
// never destroyed while the process runs).
// Threads: the main thread runs readCommand; a worker thread dispatches the commands
// of the controller. No lock is held for a whole command; the credentials and the
// attachment are guarded by the console's own lock, which is never held while
// printing. The running flag is atomic and only goes from true to false.
#pragma once
#include <atomic>
#include <cstdio>
#include <initializer_list>

#include "i4min/string/string.h"
#include "i4min/thread/critical_section.h"
#include "server/admin/console_command.h"
#include "server/core/ptr_list.h"

class Controller;
class ControllerChannel;
class OutputChannel;

class Console {
 public:
  // Word separators of command lines and their arguments.
  static constexpr const char* kSeparators = " ,\t\n";
  static constexpr const char* kPrompt = "> ";
  // Longest command line read from the console, and longest answer to confirm().
  static constexpr int kMaxLine = 254;
  static constexpr int kMaxAnswer = 81;
  // Size of a buffer that holds any word cut from a line.
  static constexpr int kWordSize = 256;

  Console();

  // A line whose first word names no command (or that has no word). The one virtual
  // operation: the destructor comes after it.
  virtual void unknownCommand(const char* line);
  virtual ~Console();

  // Appends a row to the command table; rows are matched in the order added.
  void addCommand(const char* word, ConsoleCommand::Handler handler,
                  std::initializer_list<const char*> help = {});
  // The first row whose word equals word exactly, or null.
  const ConsoleCommand* findCommand(const char* word) const;
  // The rows (items are ConsoleCommand*), in registration order.
  const PtrList& commands() const { return commands_; }

  // One console cycle: prints the prompt straight on standard output (neither logged
  // nor sent to a controller), reads one line of the console input and dispatches it
  // (a read cut short by a signal dispatches nothing). False, with nothing
  // dispatched, once the input has ended.
  bool readCommand();
  // Runs the command that the first word of line names, or unknownCommand.
  void dispatch(const char* line);
  // A command line of the attached controller. When a command of the controller asked
  // a question, this line is its answer: the command runs again with it (see confirm)
  // and the line itself is not dispatched.
  void dispatchFromController(const char* line);
  // Prints "<question>?(y or n): " and reads the answer from the console input; yes
  // when it begins with y or Y. The end of the input is no. Asked by a controller's
  // command, it reads nothing: it answers no and waits for the controller's next
  // command line, with which the command runs again and gets that line's answer.
  bool confirm(const char* question);

  // Both given and non-empty: a controller may log in with exactly these. Otherwise
  // the credentials are cleared and no controller may log in.
  void setAdmin(const char* name, const char* password);
  // True when these are the credentials in force (none when either is empty); the
  // password is compared in constant time.
  bool sameAdmin(const char* name, const char* password);
  // True when remote control is allowed, no controller is attached and both texts
  // equal the stored ones (exactly; the password is compared in constant time).
  // wrong, when given, is set true only when the credentials themselves do not match.
  bool checkLogin(const char* name, const char* password, bool* wrong = nullptr);
  // Makes controller the attached one and sends all output to it; false when one is
  // attached already.
  bool attachController(Controller* controller);
  // When controller is the attached one: output goes back to the channel that was
  // current at its attachment, and another controller may log in.
  void detachController(Controller* controller);
  Controller* attachedController();

  // The admin name as it is shown: "(null)" until one was set; into out.
  void adminNameText(i4_string& out);
  bool hasAdminPassword();

  bool running() const { return running_.load(); }
  // Clears the running flag (it never comes back).
  void stop() { running_.store(false); }

  // The console input (standard input unless a test gives another stream, which
  // stays the caller's).
  void setInput(std::FILE* input);
  // A stop request (a signal) that must cut a wait for standard input short; null
  // waits as long as the input takes.
  void setInterruptCheck(bool (*check)()) { interruptCheck_.store(check); }
  // False while the console is off: confirmations then answer no without reading.
  void setReadsInput(bool on) { readsInput_.store(on); }
  // True once a read met the end of the console input.
  bool inputEnded() const { return inputEnded_.load(); }

  // Cuts the next word of line from position (as i4_strtok does, with kSeparators)
  // into word (kWordSize bytes, empty when none) and gives the position to go on from.
  static int nextWord(const char* line, int position, char* word);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

 private:
  enum InputResult { kInputLine, kInputInterrupted, kInputEnded };
  // Reads one line of at most maxChars characters from the input into buffer
  // (maxChars + 2 bytes), without its line feed.
  InputResult readLine(char* buffer, int maxChars);

  PtrList commands_;  // of ConsoleCommand*, owned
  i4_critical_section lock_;
  OutputChannel* savedOutput_ I4_GUARDED_BY(lock_) = nullptr;
  Controller* controller_ I4_GUARDED_BY(lock_) = nullptr;
  i4_string adminName_ I4_GUARDED_BY(lock_);
  i4_string adminPass_ I4_GUARDED_BY(lock_);
  bool remoteAllowed_ I4_GUARDED_BY(lock_) = false;
  ControllerChannel* channel_ I4_GUARDED_BY(lock_) = nullptr;  // made at the first attachment, then reused
  // The controller's command that waits for its answer (empty: none), and that answer
  // while the command runs again.
  i4_string questionedLine_ I4_GUARDED_BY(lock_);
  int controllerAnswer_ I4_GUARDED_BY(lock_) = -1;  // -1 none, 0 no, 1 yes

  std::atomic<bool> running_{true};
  std::atomic<std::FILE*> input_{nullptr};  // null: standard input
  std::atomic<bool> inputEnded_{false};
  std::atomic<bool> readsInput_{true};
  std::atomic<bool (*)()> interruptCheck_{nullptr};
};
