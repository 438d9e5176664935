// The channel made at start-up: prints on standard output and into the file "log",
// each as the switches logFile and console say at the moment of the call (on standard
// error instead of output under a service manager with the console off). It lives
// until the process ends. Any thread may print; printRaw holds the channel's lock.
#pragma once
#include <atomic>
#include <cstdio>

#include "i4min/thread/critical_section.h"
#include "server/core/console_channel.h"

class LogChannel : public ConsoleChannel {
 public:
  // printRaw cuts its text to this many characters.
  static constexpr int kMaxRawText = 511;

  // Opens "log" in the current directory for appending (created when missing),
  // whatever the switches say. Without the file the channel prints only on the console.
  LogChannel();
  ~LogChannel() override;

  void printLine(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printMessage(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printVerbose(const char* format, ...) override OMBRIX_PRINTF(2, 3);
  void printRaw(const char* format, ...) override OMBRIX_PRINTF(2, 3);

  // The settings logFile and console, read at every call (both true until set).
  static void setSwitches(bool logFile, bool console);
  // Under a service manager that collects standard error (systemd's journal): with the
  // console off, what the console would have shown goes to standard error instead.
  static void setJournal(bool on);
  // Whether messages go to standard error now (the journal on, the console off).
  static bool toStandardError() { return journal_.load() && !console_.load(); }
  // The setting logTime: each line of "log" starts with its UTC time in ISO 8601
  // ("2026-12-21T04:37:00Z "); off until set, so the file is as it always was.
  static void setTimestamps(bool on);
  bool hasFile() const { return log_ != nullptr; }
  // Closes "log" and opens it again (after it was moved away for rotation). Any thread.
  bool reopen();

  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

 private:
  // Writes the text (never as a format), with a line end when asked, to the file
  // and standard output as the switches say.
  void emit(const char* text, bool lineEnd);

  // Writes text into the file, a time stamp at the start of every line.
  void writeStamped(const char* text, bool lineEnd) I4_REQUIRES(fileLock_);
  // A write of the file failed (a full disk), or it could not be opened: counted every
  // time, said once on standard error (again after a reopen), never fatal.
  void writeFailed(int error) I4_REQUIRES(fileLock_);

  i4_critical_section lock_;
  std::FILE* log_ = nullptr;
  i4_critical_section fileLock_;
  bool atLineStart_ I4_GUARDED_BY(fileLock_) = true;  // of the file, for stamping
  int openError_ I4_GUARDED_BY(fileLock_) = 0;        // why "log" could not be opened
  bool failureSaid_ I4_GUARDED_BY(fileLock_) = false;

  static std::atomic<bool> logFile_;
  static std::atomic<bool> console_;
  static std::atomic<bool> timestamps_;
  static std::atomic<bool> journal_;
};
