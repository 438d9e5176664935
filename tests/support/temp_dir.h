// TempDir: a fresh directory under the system's temporary folder, removed with its
// contents when the object goes out of scope. write() puts a file in it; path() joins
// a name to it. For tests only; one thread.
#pragma once
#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // Writes contents (bytes as given) to name in the directory; gives the full path.
  std::string write(const std::string& name, const std::string& contents) const;
  // The contents of name in the directory; empty when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

 private:
  std::string path_;
};

// Changes the current directory for the object's lifetime (tests of code that opens
// files by plain name). Not for threaded tests.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& path);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};
