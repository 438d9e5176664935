// Error raising, warnings, alerts and the library's debug stream.
// Every base-library failure goes through i4_raise_error, whose default hook throws
// i4_err. The hooks and i4_debug_stream are written only during start-up.
#pragma once
#include <cstdint>

class i4_file;
class i4_string;

// The exception thrown by the default error hook; owns a copy of its message.
struct i4_err {
  char* message;
  explicit i4_err(const char* text);
  i4_err(const i4_err& other);
  i4_err& operator=(const i4_err& other);
  ~i4_err();
};

// Thrown inside a thread started by i4_start_thread to end that thread normally.
struct i4_exit_thread_exception {};

// Per-thread record of the last raising site. A null source records nothing.
void i4_set_error_location(const char* source, uint32_t line);
// (null, 0) when nothing was recorded in this thread.
void i4_get_error_location(const char*& source, uint32_t& line);

// Formats with i4_vsnprintf into 500 bytes and calls the error hook (default: throw).
void i4_raise_error(const char* format, ...);

// Records the site, then raises: I4_RAISE("i4min\\file\\file", 33, "read_8 error").
#define I4_RAISE(source, line, ...)      \
  do {                                   \
    i4_set_error_location(source, line); \
    i4_raise_error(__VA_ARGS__);         \
  } while (0)

using i4_error_hook_type = void (*)(const char* message);
using i4_warning_hook_type = int (*)(const char* message);
using i4_alert_hook_type = int (*)(const i4_string& text);

void i4_set_error_hook(i4_error_hook_type hook);  // null restores the default
void i4_set_warning_hook(i4_warning_hook_type hook);
void i4_set_alert_hook(i4_alert_hook_type hook);

// Fire the hooks (nothing in the server does; they exist for the library's users).
int i4_warning(const char* message);
int i4_alert(const i4_string& text);

// The box variants installed at start-up: caption and text on standard error.
int i4_box_warning_hook(const char* message);
int i4_box_alert_hook(const i4_string& text);

// The library's diagnostics stream; may be null (diagnostics are then dropped).
extern i4_file* i4_debug_stream;
// Prints onto i4_debug_stream with i4_print; gives the bytes written (0 when null).
uint32_t i4_debug_print(const char* format, ...);

// The "Unrecoverable error" box: caption (with the recorded site) and message on stderr.
void i4_report_unrecoverable(const i4_err& error);
