// CommandLine: the arguments of one ombrix-client command. Options are --name VALUE
// or --name=VALUE (flags: --name), anywhere before a lone "--"; everything else, and
// all after "--", is positional. Each option is taken once by the code that knows it;
// finish() then reports any option nobody took. Used by one thread.
#pragma once
#include <string>
#include <vector>

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> args);

  // Takes the option's value; false when absent. A missing value is an error.
  bool value(const std::string& name, std::string& out);
  // value() as a number in [low, high]; false when absent; a bad number is an error.
  bool number(const std::string& name, long long low, long long high, long long& out);
  // Takes the flag; true when present. --name=... is an error.
  bool flag(const std::string& name);
  // Whether the option is still on the line (not taken yet).
  bool has(const std::string& name) const { return find(name) >= 0; }
  // The positional arguments, once every option was taken; an error (and empty) when
  // an option was left over.
  std::vector<std::string> finish();

  // Records a usage error (the first one is kept).
  void fail(const std::string& reason) {
    if (error_.empty()) error_ = reason;
  }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Index of the first argument that is --name or --name=..., or -1.
  int find(const std::string& name) const;

  std::vector<std::string> args_;
  size_t end_;  // options are looked for in [0, end_): end_ is the index of "--"
  std::string error_;
};
