// The one way the server prints: the current output channel, reached through
// currentChannel(). Channels are never destroyed while the process runs, so a thread
// that fetched the old pointer keeps printing safely. Any thread may print.
#pragma once
#include <cstdint>

#define OMBRIX_PRINTF(a, b) __attribute__((format(printf, a, b)))

class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual void printLine(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printMessage(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printVerbose(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printRaw(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;

  bool verbose() const { return verbose_; }
  void setVerbose(bool on) { verbose_ = on; }

 protected:
  bool verbose_ = false;
};

// The process-wide current channel; never null once start-up made the log channel
// (before that a console channel stands in).
OutputChannel* currentChannel();
void setCurrentChannel(OutputChannel* channel);
