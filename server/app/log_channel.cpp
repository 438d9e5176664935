/*
 * Sends each formatted text to a log file, standard output or both, as two switches shared by all
 * channels of this class decide at the time of printing.
 */
#include "server/app/log_channel.h"

std::atomic<bool> LogChannel::logFile_{true};
std::atomic<bool> LogChannel::console_{true};

// Opens for appending, so earlier content stays. If opening fails, log_ is null and emit skips the
// file.
LogChannel::LogChannel() { log_ = std::fopen("log", "a+"); }

LogChannel::~LogChannel() {
  if (log_) std::fclose(log_);
}

void LogChannel::setSwitches(bool logFile, bool console) {
  logFile_.store(logFile);
  console_.store(console);
}

void LogChannel::emit(const char* text, bool lineEnd) {
  if (log_ && logFile_.load(std::memory_order_relaxed)) {
    if (lineEnd)
      std::fprintf(log_, "%s\n", text);
    else
      std::fprintf(log_, "%s", text);
    // Flushed after each text, so it has left the process's buffer even if the server then dies.
    std::fflush(log_);
  }
  if (console_.load(std::memory_order_relaxed)) {
    if (lineEnd)
      std::fprintf(stdout, "%s\n", text);
    else
      std::fprintf(stdout, "%s", text);
  }
}

void LogChannel::printLine(const char* format, ...) {
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  emit(text, true);
}

void LogChannel::printMessage(const char* format, ...) {
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  emit(text, false);
}

void LogChannel::printVerbose(const char* format, ...) {
  if (!verbose_) return;
  OMBRIX_CHANNEL_FORMAT(text, kMaxText, format);
  emit(text, false);
}

void LogChannel::printRaw(const char* format, ...) {
  // Held through formatting and output, so raw prints sharing this lock come out one after
  // another.
  i4_lock guard(lock_);
  OMBRIX_CHANNEL_FORMAT(text, kMaxRawText, format);
  emit(text, false);
}
