/*
 * Prints channel text on standard output. Each print method formats into a buffer on its own
 * stack, then writes the result through "%s", so percent signs in the finished text are harmless.
 */
#include "server/app/console_channel.h"

#include <cstdio>

// Text that does not fit is cut to size - 1 characters; a null format gives an empty string. The
// size must be at least 1.
char* formatChannelText(char* buffer, int size, const char* format, va_list arguments) {
  buffer[0] = '\0';
  if (format) std::vsnprintf(buffer, static_cast<size_t>(size), format, arguments);
  return buffer;
}

// A macro because va_start has to run in the variadic function itself; it also declares the buffer
// in the caller's scope.
#define CHANNEL_FORMAT(buffer, format)                           \
  char buffer[kMaxText + 1];                                     \
  do {                                                           \
    va_list arguments;                                           \
    va_start(arguments, format);                                 \
    formatChannelText(buffer, sizeof buffer, format, arguments); \
    va_end(arguments);                                           \
  } while (0)

void ConsoleChannel::printLine(const char* format, ...) {
  CHANNEL_FORMAT(text, format);
  std::fprintf(stdout, "%s\n", text);
}

void ConsoleChannel::printMessage(const char* format, ...) {
  CHANNEL_FORMAT(text, format);
  std::fprintf(stdout, "%s", text);
}

void ConsoleChannel::printVerbose(const char* format, ...) {
  if (!verbose_) return;
  CHANNEL_FORMAT(text, format);
  std::fprintf(stdout, "%s", text);
}

void ConsoleChannel::printRaw(const char* format, ...) {
  CHANNEL_FORMAT(text, format);
  std::fprintf(stdout, "%s", text);
}

// Takes ownership and deletes at once, so the caller must not use the object afterwards.
void ConsoleChannel::handOver(ChannelObject* object, uint32_t) { delete object; }
