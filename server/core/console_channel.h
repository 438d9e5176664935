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
  void connectedTo(const char*) override {}
  void disconnected() override {}
  void notice7(uint32_t, uint32_t) override {}
  void notice8(uint32_t) override {}
  void notice9(uint32_t) override {}
  // Destroys the object handed over; the value is ignored.
  void handOver(ChannelObject* object, uint32_t value) override;
  void notice11(uint32_t) override {}
  void notice12(uint32_t) override {}
  void notice13(uint32_t) override {}
  void notice14(uint32_t) override {}
  void notice15(uint32_t, uint32_t) override {}
  void notice16(uint32_t) override {}
  void notice17(uint32_t) override {}
  void notice18(uint32_t) override {}
  void notice19() override {}
  void notice20(uint32_t) override {}
  void notice21() override {}
  void notice22(uint32_t, uint32_t) override {}
  void notice23(uint32_t, uint32_t) override {}
  void notice24(uint32_t) override {}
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
