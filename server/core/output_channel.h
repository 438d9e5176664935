// The one way the server prints: the current output channel, reached through
// currentChannel(). Channels are never destroyed while the process runs, so a thread
// that fetched the old pointer keeps printing safely. Any thread may print.
#pragma once
#include <cstdint>

#define OMBRIX_PRINTF(a, b) __attribute__((format(printf, a, b)))

// Objects handed over to a channel (operation 10), destroyed by it.
class ChannelObject {
 public:
  virtual ~ChannelObject() = default;
};

class OutputChannel {
 public:
  virtual ~OutputChannel() = default;
  virtual void printLine(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printMessage(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printVerbose(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void printRaw(const char* format, ...) OMBRIX_PRINTF(2, 3) = 0;
  virtual void connectedTo(const char* text) = 0;
  virtual void disconnected() = 0;
  virtual void notice7(uint32_t a, uint32_t b) = 0;
  virtual void notice8(uint32_t a) = 0;
  virtual void notice9(uint32_t a) = 0;
  virtual void handOver(ChannelObject* object, uint32_t value) = 0;
  virtual void notice11(uint32_t a) = 0;
  virtual void notice12(uint32_t a) = 0;
  virtual void notice13(uint32_t a) = 0;
  virtual void notice14(uint32_t a) = 0;
  virtual void notice15(uint32_t a, uint32_t b) = 0;
  virtual void notice16(uint32_t a) = 0;
  virtual void notice17(uint32_t a) = 0;
  virtual void notice18(uint32_t a) = 0;
  virtual void notice19() = 0;
  virtual void notice20(uint32_t a) = 0;
  virtual void notice21() = 0;
  virtual void notice22(uint32_t a, uint32_t b) = 0;
  virtual void notice23(uint32_t a, uint32_t b) = 0;
  virtual void notice24(uint32_t a) = 0;

  bool verbose() const { return verbose_; }
  void setVerbose(bool on) { verbose_ = on; }

 protected:
  bool verbose_ = false;
};

// The process-wide current channel; never null once start-up made the log channel
// (before that a console channel stands in).
OutputChannel* currentChannel();
void setCurrentChannel(OutputChannel* channel);
