#include "support/debian_packages.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Runs an apt-get command line, its output appended to log, for at most 280 seconds.
bool aptGet(const std::string& arguments, const std::string& log) {
  const std::string command = "DEBIAN_FRONTEND=noninteractive timeout 280 /usr/bin/apt-get " + arguments +
                              " >>'" + log + "' 2>&1 </dev/null";
  return std::system(command.c_str()) == 0;
}

}  // namespace

std::string ensureDebianPackage(const std::string& program, const std::string& package) {
  static std::mutex mutex;
  static std::map<std::string, std::string> outcome;
  std::lock_guard<std::mutex> lock(mutex);
  auto known = outcome.find(package);
  if (known != outcome.end()) return known->second;
  std::string why;
  if (::access(program.c_str(), X_OK) == 0) {
    why = "";
  } else if (::geteuid() != 0) {
    why = package + " is not installed and the tests do not run as root (apt-get install " + package + ")";
  } else {
    const std::string log = "/tmp/ombrix-apt-" + package + ".log";
    const std::string install = "install -y -q -o DPkg::Lock::Timeout=120 " + package;
    // A fresh machine's package lists may be missing or old: updated once on failure.
    const bool ok = aptGet(install, log) || (aptGet("update -q", log) && aptGet(install, log));
    if (!ok || ::access(program.c_str(), X_OK) != 0)
      why = "apt-get could not install " + package + " (see " + log + ")";
  }
  outcome[package] = why;
  return why;
}
