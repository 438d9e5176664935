// The plain output channel: prints on standard output. It is the base of the log
// channel and of the remote controller's channel. Any thread may print; formatting
// happens on the caller's stack, so nothing here allocates.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "server/core/output_channel.h"

class ConsoleChannel : public OutputChannel {
 public:
  // Formatted texts are cut to this many characters.
  static constexpr int kMaxText = 255;

  void printLine(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printMessage(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printVerbose(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printRaw(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  // Destroys the object handed over; the value is ignored.
};

// Formats into buffer (size bytes, so at most size-1 characters) with the C library's
// printf rules; longer text is cut. Gives the buffer.
char* formatChannelText(char* buffer, int size, const char* format, va_list arguments);

// Declares char buffer[(size) + 1] on the caller's stack and formats the caller's own
// variable arguments (after format) into it: the channels' one way of formatting.
#define OMBRIX_CHANNEL_FORMAT(buffer, size, format)              \
  char buffer[(size) + 1];                                       \
  do {                                                           \
    va_list arguments;                                           \
    va_start(arguments, format);                                 \
    formatChannelText(buffer, sizeof buffer, format, arguments); \
    va_end(arguments);                                           \
  } while (0)
