#include "server/admin/controller_channel.h"

#include <cstdarg>

#include "server/admin/controller.h"

// Formats the caller's arguments into a text on the caller's stack and sends it.
#define CONTROLLER_SEND(format)                    \
  do {                                             \
    OMBRIX_CHANNEL_FORMAT(text, kMaxText, format); \
    send(text);                                    \
  } while (0)

ControllerChannel::ControllerChannel(Controller* controller, OutputChannel* wrapped)
    : controller_(controller), wrapped_(wrapped) {}

void ControllerChannel::printLine(const char* format, ...) { CONTROLLER_SEND(format); }

void ControllerChannel::printMessage(const char* format, ...) { CONTROLLER_SEND(format); }

// A logged-in controller receives every verbose message, whatever the settings say.
void ControllerChannel::printVerbose(const char* format, ...) { CONTROLLER_SEND(format); }

void ControllerChannel::send(const char* text) {
  // Held while sending, so the controller cannot be detached (and then destroyed)
  // half-way through.
  i4_lock guard(lock_);
  if (controller_ != nullptr) controller_->sendText(text);
}

void ControllerChannel::attach(Controller* controller, OutputChannel* wrapped) {
  i4_lock guard(lock_);
  controller_ = controller;
  wrapped_ = wrapped;
}

// Waits for a send in progress, so after it returns no thread is still inside sendText through
// this channel. wrapped_ is kept, and notices still pass on.
void ControllerChannel::clearController() {
  i4_lock guard(lock_);
  controller_ = nullptr;
}

// The pointer is a snapshot: the lock is gone on return, and it does not keep the controller
// alive.
Controller* ControllerChannel::controller() {
  i4_lock guard(lock_);
  return controller_;
}

OutputChannel* ControllerChannel::wrapped() {
  i4_lock guard(lock_);
  return wrapped_;
}
