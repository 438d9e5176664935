#include "support/recording_channel.h"

#include <cstdarg>
#include <cstdio>

void RecordingChannel::record(Kind kind, const char* format, va_list arguments) {
  // Longer texts are cut to 1023 characters plus the terminator.
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.push_back({kind, text});
}

// A macro, because va_start must be used in the variadic function itself.
#define OMBRIX_RECORD(kind)        \
  va_list arguments;               \
  va_start(arguments, format);     \
  record(kind, format, arguments); \
  va_end(arguments)

void RecordingChannel::printLine(const char* format, ...) { OMBRIX_RECORD(kLine); }
void RecordingChannel::printMessage(const char* format, ...) { OMBRIX_RECORD(kMessage); }
void RecordingChannel::printVerbose(const char* format, ...) { OMBRIX_RECORD(kVerbose); }
void RecordingChannel::printRaw(const char* format, ...) { OMBRIX_RECORD(kRaw); }

std::vector<RecordingChannel::Entry> RecordingChannel::entries() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

std::vector<std::string> RecordingChannel::texts(Kind kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> out;
  for (const Entry& e : entries_)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

int RecordingChannel::count(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  int n = 0;
  for (const Entry& e : entries_)
    if (e.text == text) ++n;
  return n;
}

void RecordingChannel::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.clear();
}

ScopedChannel::ScopedChannel(OutputChannel* channel) : previous_(currentChannel()) {
  setCurrentChannel(channel);
}
ScopedChannel::~ScopedChannel() { setCurrentChannel(previous_); }
