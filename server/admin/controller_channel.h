// ControllerChannel: the output channel that is current while a remote controller is
// logged in. Every line, message and verbose message (whatever the verbose settings
// say) goes to the controller as one text message; nothing is printed locally. Once
// the controller detaches the channel sends nothing, but stays in memory: a thread
// may still hold its pointer. The console makes it and keeps it for the next login.
// Any thread may print; the channel's lock is held while a text is sent and while
// the controller reference changes.
#pragma once
#include <cstdint>

#include "i4min/thread/critical_section.h"
#include "server/core/console_channel.h"

class Controller;

class ControllerChannel : public ConsoleChannel {
 public:
  ControllerChannel(Controller* controller, OutputChannel* wrapped);
  ~ControllerChannel() override = default;

  void printLine(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printMessage(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printVerbose(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  // printRaw stays that of the console channel (standard output).
  // Passed on to the wrapped channel.

  // Binds the channel to a newly attached controller and the channel it replaces.
  void attach(Controller* controller, OutputChannel* wrapped);
  // Forgets the controller; from here on every text is dropped.
  void clearController();
  Controller* controller();

  ControllerChannel(const ControllerChannel&) = delete;
  ControllerChannel& operator=(const ControllerChannel&) = delete;

 private:
  // Sends text to the controller, when there is one.
  void send(const char* text);
  OutputChannel* wrapped();

  i4_critical_section lock_;
  Controller* controller_ I4_GUARDED_BY(lock_);
  OutputChannel* wrapped_ I4_GUARDED_BY(lock_);
};
