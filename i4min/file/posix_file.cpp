#include "i4min/file/posix_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "i4min/string/string.h"

i4_posix_file::i4_posix_file(int descriptor) : fd_(descriptor) {
  struct stat info;
  if (fstat(fd_, &info) == 0) size_ = static_cast<uint32_t>(info.st_size);
}

i4_posix_file::~i4_posix_file() {
  if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
  if (fd_ >= 0) close(fd_);
}

void i4_posix_file::flush() { fsync(fd_); }

uint32_t i4_posix_file::read(void* destination, uint32_t count) {
  ssize_t n;
  do n = ::read(fd_, destination, count);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  position_ += static_cast<uint32_t>(n);
  return static_cast<uint32_t>(n);
}

uint32_t i4_posix_file::write(const void* source, uint32_t count) {
  ssize_t n;
  do n = ::write(fd_, source, count);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  position_ += static_cast<uint32_t>(n);
  if (position_ > size_) size_ = position_;
  return static_cast<uint32_t>(n);
}

uint32_t i4_posix_file::seek(uint32_t offset) {
  if (offset != position_) {
    position_ = offset;
    lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  }
  return position_;
}

// Mode 1 maps for reading; a mode with 2 (or the read-write protection value 4) maps
// for reading and writing, shared with the file. Other modes have no stand-in here.
// A size of 0 maps the file from the offset to its end. A writable view past the end
// grows the file first, a read-only one there is refused: touching pages beyond the
// end of a file would fault.
void* i4_posix_file::map(uint32_t offset, uint32_t size, uint32_t mode) {
  if (mapping_ != nullptr) return nullptr;
  int protection;
  if (mode == 1)
    protection = PROT_READ;
  else if ((mode & 2) != 0 || mode == 4)
    protection = PROT_READ | PROT_WRITE;
  else
    return nullptr;

  struct stat info;
  if (fstat(fd_, &info) != 0) return nullptr;
  uint64_t fileSize = static_cast<uint64_t>(info.st_size);
  uint64_t length = size;
  if (length == 0) {
    if (offset >= fileSize) return nullptr;
    length = fileSize - offset;
  }
  uint64_t end = static_cast<uint64_t>(offset) + length;
  if (end > fileSize) {
    if (protection == PROT_READ) return nullptr;
    if (ftruncate(fd_, static_cast<off_t>(end)) != 0) return nullptr;
    if (end > size_) size_ = static_cast<uint32_t>(end);
  }
  void* view = mmap(nullptr, length, protection, MAP_SHARED, fd_, static_cast<off_t>(offset));
  if (view == MAP_FAILED) return nullptr;
  mapping_ = view;
  mappingSize_ = static_cast<uint32_t>(length);
  return view;
}

bool i4_posix_file::unmap(void* pointer, uint32_t) {
  if (pointer == nullptr || pointer != mapping_) return false;
  if (munmap(mapping_, mappingSize_) != 0) return false;
  mapping_ = nullptr;
  mappingSize_ = 0;
  return true;
}

i4_file* i4_open_file(const char* name, uint32_t flags) {
  if (name == nullptr) return nullptr;
  int access;
  bool wantRead = (flags & I4_READ) != 0, wantWrite = (flags & I4_WRITE) != 0;
  if (wantRead && wantWrite)
    access = O_RDWR;
  else if (wantWrite)
    access = O_WRONLY;
  else
    access = O_RDONLY;

  int mode;
  if ((flags & ~static_cast<uint32_t>(I4_PRIVATE)) == I4_READ)
    mode = O_RDONLY;
  else if ((flags & I4_CREATE) != 0)
    mode = access | O_CREAT | O_TRUNC;
  else
    mode = access | O_CREAT;

  int fd;
  // A private file (a log: clients' addresses are in it) is its owner's and group's.
  const mode_t permissions = (flags & I4_PRIVATE) != 0 ? 0640 : 0644;
  do fd = open(name, mode | O_CLOEXEC, permissions);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // A folder is not a file: the system refuses to open one as a stream.
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return nullptr;
  }
  return new i4_posix_file(fd);
}

i4_file* i4_open_file(const i4_string& name, uint32_t flags) { return i4_open_file(name.c_str(), flags); }

bool i4_replace_file(const char* from, const char* to) {
  return from != nullptr && to != nullptr && std::rename(from, to) == 0;
}

bool i4_remove_file(const char* name) { return name != nullptr && std::remove(name) == 0; }

std::FILE* i4_open_log_file(const char* name) {
  if (name == nullptr) return nullptr;
  int fd;
  do fd = open(name, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, "a+");
  if (stream == nullptr) close(fd);
  return stream;
}
