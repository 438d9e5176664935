// The console stream: the base library's stream on the console, used as its debug
// stream. Reads come from standard input; writes go to standard output when
// toConsole is set, otherwise to standard error. Used by one thread at a time.
#pragma once
#include <cstdint>

#include "i4min/file/file.h"

class i4_console_file : public i4_file {
 public:
  uint32_t read(void* destination, uint32_t count) override;
  uint32_t write(const void* source, uint32_t count) override;
  uint32_t seek(uint32_t) override { return 0; }
  uint32_t size() override { return 0; }
  uint32_t tell() override { return 0; }
  void flush() override {}

  bool toConsole = false;
};

// The process's one console stream (a static object that lives until the process ends).
i4_console_file& consoleStream();
