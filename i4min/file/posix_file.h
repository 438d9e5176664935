// A disk file on a POSIX descriptor (the system's own disk-file stream), opened by
// i4_open_file with the opening rules: flags 1 read, 2 write, 8 create (truncate).
#pragma once
#include <cstdint>
#include <cstdio>

#include "i4min/file/file.h"

class i4_string;

class i4_posix_file : public i4_file {
 public:
  explicit i4_posix_file(int descriptor);
  ~i4_posix_file() override;
  void flush() override;
  uint32_t read(void* destination, uint32_t count) override;
  uint32_t write(const void* source, uint32_t count) override;
  uint32_t seek(uint32_t offset) override;
  uint32_t size() override { return size_; }
  uint32_t tell() override { return position_; }
  void* map(uint32_t offset, uint32_t size, uint32_t mode) override;
  bool unmap(void* pointer, uint32_t size) override;

 private:
  int fd_;
  void* mapping_ = nullptr;  // open view, if any
  uint32_t mappingSize_ = 0;
  uint32_t position_ = 0;
  uint32_t size_ = 0;
};

// I4_PRIVATE: a file made by the call is readable by its owner and group only.
enum : uint32_t { I4_READ = 1, I4_WRITE = 2, I4_CREATE = 8, I4_PRIVATE = 16 };

// Null when the system refuses; nothing is raised. The caller owns the result.
i4_file* i4_open_file(const i4_string& name, uint32_t flags);
i4_file* i4_open_file(const char* name, uint32_t flags);
// Puts the file from in the place of the file to, in one step (the system's rename):
// a reader sees the old file or the new one, never a part. False when refused.
bool i4_replace_file(const char* from, const char* to);
// Deletes the file; false when refused.
bool i4_remove_file(const char* name);
// Opens name for appending and reading as a C stream, created readable by its owner and
// group only (a log holds clients' addresses); null when refused.
std::FILE* i4_open_log_file(const char* name);
