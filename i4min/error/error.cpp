/*
 * Routes failures, warnings and alerts through replaceable hooks, and debug text to a replaceable
 * stream. A raise formats its message on the stack and hands it to the error hook, whose default
 * throws an i4_err holding its own heap copy. The source site travels apart from the message: it
 * is stored per thread before the raise, then read back by the default warning hook and by the
 * unrecoverable-error report.
 */
#include "i4min/error/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "i4min/file/buffer_file.h"
#include "i4min/file/std_file.h"
#include "i4min/string/print.h"
#include "i4min/string/string.h"

namespace {

// The message copy of i4_err uses the plain heap: malloc4 raises, and raising while
// making the exception of a raise would recurse. A failed copy leaves an empty text.
char* copyMessage(const char* text) {
  // A null text is copied as an empty one. The extra byte holds the terminator, so "abc" takes 4
  // bytes.
  if (text == nullptr) text = "";
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

// Only the pointer is kept, so the source text must outlive its use; the string literals given to
// I4_RAISE do. Being per thread, a site cannot be overwritten by a raise in another thread.
thread_local const char* tlSource = nullptr;
thread_local uint32_t tlLine = 0;

void defaultErrorHook(const char* message) { throw i4_err(message); }

int defaultWarningHook(const char* message) {
  const char* source;
  uint32_t line;
  i4_get_error_location(source, line);
  if (source != nullptr)
    i4_debug_print("Warning (%s:%d) : %s\n", source, line, message);
  else
    i4_debug_print("Warning %s\n", message);
  return 0;
}

int defaultAlertHook(const i4_string& text) {
  i4_debug_print("%S", &text);
  return 0;
}

// These are never null, because the setters swap a null for the default; the calls through them
// therefore need no test.
i4_error_hook_type errorHook = defaultErrorHook;
i4_warning_hook_type warningHook = defaultWarningHook;
i4_alert_hook_type alertHook = defaultAlertHook;

// Stands in for a message box: caption and text, one line each, on standard error.
void showBox(const char* caption, const char* text) {
  std::fprintf(stderr, "%s\n%s\n", caption, text != nullptr ? text : "");
  std::fflush(stderr);
}

// Constant initialisation makes the stream usable by initialisers in other files, whatever order
// those run in.
constinit i4_std_file placeholderStream;

}  // namespace

i4_file* i4_debug_stream = &placeholderStream;

i4_err::i4_err(const char* text) : message(copyMessage(text)) {}
i4_err::i4_err(const i4_err& other) : message(copyMessage(other.message)) {}
i4_err& i4_err::operator=(const i4_err& other) {
  if (this != &other) {
    // The old text is freed only after the copy attempt; if that failed, message becomes null
    // rather than pointing at freed memory.
    char* copy = copyMessage(other.message);
    std::free(message);
    message = copy;
  }
  return *this;
}
i4_err::~i4_err() { std::free(message); }

void i4_set_error_location(const char* source, uint32_t line) {
  if (source == nullptr) return;
  tlSource = source;
  tlLine = line;
}

void i4_get_error_location(const char*& source, uint32_t& line) {
  source = tlSource;
  line = tlSource != nullptr ? tlLine : 0;
}

void i4_raise_error(const char* format, ...) {
  char text[500];
  va_list arguments;
  va_start(arguments, format);
  i4_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // The text lives in this stack frame, so a hook that keeps it must copy it. A hook that returns
  // lets execution go on after the raise.
  errorHook(text);
}

void i4_set_error_hook(i4_error_hook_type hook) { errorHook = hook != nullptr ? hook : defaultErrorHook; }
void i4_set_warning_hook(i4_warning_hook_type hook) {
  warningHook = hook != nullptr ? hook : defaultWarningHook;
}
void i4_set_alert_hook(i4_alert_hook_type hook) { alertHook = hook != nullptr ? hook : defaultAlertHook; }

int i4_warning(const char* message) { return warningHook(message); }
int i4_alert(const i4_string& text) { return alertHook(text); }

int i4_box_warning_hook(const char* message) {
  // The debugger output, then the box; with no one to press Cancel the answer is OK.
  std::fprintf(stderr, "%s", message != nullptr ? message : "");
  std::fprintf(stderr, "\n");
  showBox("Warning!", message);
  return 1;
}

int i4_box_alert_hook(const i4_string& text) {
  showBox("Alert", text.c_str());
  i4_debug_print("Alert : %S", &text);
  return 1;
}

uint32_t i4_debug_print(const char* format, ...) {
  if (i4_debug_stream == nullptr) return 0;
  va_list arguments;
  va_start(arguments, format);
  uint32_t written = i4_vprint(*i4_debug_stream, format, arguments);
  va_end(arguments);
  return written;
}

void i4_report_unrecoverable(const i4_err& error) {
  char caption[199];
  // With a growth of 0 the stream cuts text at 198 bytes, so tell() is at most 198 and the
  // terminator still fits in the 199-byte caption.
  i4_buffer_file stream(caption, sizeof caption - 1, 0);
  const char* source;
  uint32_t line;
  i4_get_error_location(source, line);
  if (source != nullptr)
    i4_print(stream, "Unrecoverable error at %s:%d", source, line);
  else
    i4_print(stream, "Unrecoverable error");
  caption[stream.tell()] = '\0';
  showBox(caption, error.message);
}
