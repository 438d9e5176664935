#include "server/core/console_channel.h"

#include <cstdio>

char* formatChannelText(char* buffer, int size, const char* format, va_list arguments) {
  buffer[0] = '\0';
  if (format) std::vsnprintf(buffer, static_cast<size_t>(size), format, arguments);
  return buffer;
}

void ConsoleChannel::printLine(const char* format, ...) {
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  std::fprintf(stdout, "%s\n", text);
}

void ConsoleChannel::printMessage(const char* format, ...) {
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  std::fprintf(stdout, "%s", text);
}

void ConsoleChannel::printVerbose(const char* format, ...) {
  if (!verbose_) return;
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  std::fprintf(stdout, "%s", text);
}

void ConsoleChannel::printRaw(const char* format, ...) {
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  std::fprintf(stdout, "%s", text);
}
