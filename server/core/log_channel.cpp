/*
 * Sends formatted text to the log file and to at most one console stream. The print methods format
 * their text and hand it to emit, which reads the static switches on every call, writes and
 * flushes the file under fileLock_, and prints on the stream after releasing it. reopen takes the
 * same lock, so the file is not swapped in the middle of a message. Failures end in writeFailed,
 * which counts each one but speaks once until the next reopen.
 */
#include "server/core/log_channel.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "i4min/file/posix_file.h"
#include "server/core/server_metrics.h"

std::atomic<bool> LogChannel::logFile_{true};
std::atomic<bool> LogChannel::console_{true};
std::atomic<bool> LogChannel::timestamps_{false};
std::atomic<bool> LogChannel::journal_{false};

LogChannel::LogChannel() {
  // Cleared so that a value left by an earlier call is not taken for the reason; a failure that
  // sets none is recorded as EACCES.
  errno = 0;
  log_ = i4_open_log_file("log");
  i4_lock guard(fileLock_);
  openError_ = log_ == nullptr ? (errno != 0 ? errno : EACCES) : 0;
}

LogChannel::~LogChannel() {
  if (log_) std::fclose(log_);
}

void LogChannel::setSwitches(bool logFile, bool console) {
  logFile_.store(logFile);
  console_.store(console);
}

void LogChannel::setTimestamps(bool on) { timestamps_.store(on); }

void LogChannel::setJournal(bool on) { journal_.store(on); }

bool LogChannel::reopen() {
  i4_lock guard(fileLock_);
  if (log_) std::fclose(log_);
  errno = 0;
  log_ = i4_open_log_file("log");
  atLineStart_ = true;
  openError_ = log_ == nullptr ? (errno != 0 ? errno : EACCES) : 0;
  failureSaid_ = false;
  return log_ != nullptr;
}

void LogChannel::writeStamped(const char* text, bool lineEnd) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
  // The stamp goes out just before a line's first character, and atLineStart_ carries over between
  // calls: "ab" followed by "c\n" makes one line with one stamp.
  for (const char* p = text; *p != '\0'; ++p) {
    if (atLineStart_) std::fputs(stamp, log_);
    std::fputc(*p, log_);
    atLineStart_ = *p == '\n';
  }
  if (lineEnd) {
    // An empty line gets its stamp here, since the loop had no character to put it before.
    if (atLineStart_) std::fputs(stamp, log_);
    std::fputc('\n', log_);
    atLineStart_ = true;
  }
}

void LogChannel::writeFailed(int error) {
  serverMetrics()->countLogWriteFailure();
  if (failureSaid_) return;
  failureSaid_ = true;
  std::fprintf(stderr, "ombrix: cannot %s the log file: %s\n", log_ != nullptr ? "write" : "open",
               std::strerror(error));
}

void LogChannel::emit(const char* text, bool lineEnd) {
  if (logFile_.load(std::memory_order_relaxed)) {
    // The file may be reopened by another thread (log rotation): written under its lock.
    i4_lock guard(fileLock_);
    if (log_) {
      if (timestamps_.load(std::memory_order_relaxed))
        writeStamped(text, lineEnd);
      else if (lineEnd)
        std::fprintf(log_, "%s\n", text);
      else
        std::fprintf(log_, "%s", text);
      errno = 0;
      if (std::fflush(log_) == EOF || std::ferror(log_)) {
        const int error = errno != 0 ? errno : EIO;
        // The stream's error mark stays set until cleared, and would make later good writes count
        // as failures.
        std::clearerr(log_);
        writeFailed(error);
      }
    } else {
      writeFailed(openError_);
    }
  }
  // The console switch wins; the journal matters only with the console off, and with both off
  // nothing is shown.
  std::FILE* shown = console_.load(std::memory_order_relaxed)   ? stdout
                     : journal_.load(std::memory_order_relaxed) ? stderr
                                                                : nullptr;
  if (shown != nullptr) {
    if (lineEnd)
      std::fprintf(shown, "%s\n", text);
    else
      std::fprintf(shown, "%s", text);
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
  // Held through emit, which takes fileLock_ inside it; code that took the two locks in the
  // opposite order could deadlock.
  i4_lock guard(lock_);
  OMBRIX_CHANNEL_FORMAT(text, kMaxRawText, format);
  emit(text, false);
}
