/*
 * Options are parsed by removal: value, number and flag take what they recognise out of args_, so
 * finish must come last and treats a leftover option as unknown. end_ marks the "--" or the end of
 * the list and drops with each removal.
 */
#include "tools/client/command_line.h"

#include <cerrno>
#include <cstdlib>

CommandLine::CommandLine(std::vector<std::string> args) : args_(std::move(args)) {
  end_ = args_.size();
  for (size_t i = 0; i < args_.size(); ++i)
    if (args_[i] == "--") {
      end_ = i;
      break;
    }
}

int CommandLine::find(const std::string& name) const {
  for (size_t i = 0; i < end_; ++i) {
    const std::string& a = args_[i];
    // "--port" matches itself and "--port=80", but not "--portal".
    if (a == name ||
        (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '='))
      return static_cast<int>(i);
  }
  return -1;
}

bool CommandLine::value(const std::string& name, std::string& out) {
  int i = find(name);
  if (i < 0) return false;
  const std::string a = args_[i];
  // A longer match is the "=" form; "--port=" gives an empty value.
  if (a.size() > name.size()) {
    out = a.substr(name.size() + 1);
    args_.erase(args_.begin() + i);
    --end_;
    return true;
  }
  if (static_cast<size_t>(i) + 1 >= end_) {
    error_ = name + " needs a value";
    args_.erase(args_.begin() + i);
    --end_;
    return false;
  }
  // Taken even if it begins with a dash, so negative numbers work.
  out = args_[i + 1];
  args_.erase(args_.begin() + i, args_.begin() + i + 2);
  end_ -= 2;
  return true;
}

bool CommandLine::number(const std::string& name, long long low, long long high, long long& out) {
  std::string text;
  if (!value(name, text)) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it. Base 0 also reads 0x10 as 16 and 010 as 8.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 0);
  // Empty text would otherwise pass as 0.
  if (text.empty() || *end != 0 || errno != 0 || v < low || v > high) {
    error_ = name + " needs a number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not '" + text + "'";
    return false;
  }
  out = v;
  return true;
}

bool CommandLine::flag(const std::string& name) {
  int i = find(name);
  if (i < 0) return false;
  // Still counts as given, but the error makes finish return nothing.
  if (args_[i] != name) error_ = name + " takes no value";
  args_.erase(args_.begin() + i);
  --end_;
  return true;
}

std::vector<std::string> CommandLine::finish() {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    if (i == end_) continue;  // the "--" itself
    // A lone "-" and words like "-5" stay positional, as does everything after "--".
    if (i < end_ && a.size() > 1 && a[0] == '-' && !(a.size() > 1 && (a[1] >= '0' && a[1] <= '9'))) {
      if (error_.empty()) error_ = "unknown option " + a;
      continue;
    }
    positional.push_back(a);
  }
  if (!error_.empty()) positional.clear();
  return positional;
}
