// RecordingChannel: an output channel for tests that keeps every printed text, in
// order, with the operation that printed it. Install it with ScopedChannel, which puts
// the previous channel back when it goes out of scope. Any thread may print.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "server/core/console_channel.h"

class RecordingChannel : public ConsoleChannel {
 public:
  enum Kind { kLine, kMessage, kVerbose, kRaw };
  struct Entry {
    Kind kind;
    std::string text;
  };

  void printLine(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printMessage(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printVerbose(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printRaw(const char* format, ...) override OMBRIX_PRINTF(2, 3);

  std::vector<Entry> entries();
  // Texts printed with the given operation, in order.
  std::vector<std::string> texts(Kind kind);
  // How many printed texts (any operation) equal text exactly.
  int count(const std::string& text);
  void clear();

 private:
  void record(Kind kind, const char* format, va_list arguments);
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class ScopedChannel {
 public:
  explicit ScopedChannel(OutputChannel* channel);
  ~ScopedChannel();
  ScopedChannel(const ScopedChannel&) = delete;
  ScopedChannel& operator=(const ScopedChannel&) = delete;

 private:
  OutputChannel* previous_;
};
