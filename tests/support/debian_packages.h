// Debian packages that a test needs beyond the build's (proxies, lintian, logrotate):
// installed with apt-get when the tests run as root, once a process, so that a test
// skips, saying why, only where that cannot be done. For tests only; any thread.
#pragma once
#include <string>

// Makes sure program (an absolute path) exists, installing package when it does not.
// Empty when it is there; otherwise the reason it is not, for GTEST_SKIP.
std::string ensureDebianPackage(const std::string& program, const std::string& package);
